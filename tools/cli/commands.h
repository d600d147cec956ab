// The subcommands of nimbix. Each Add*Command registers one subcommand on the tool's app;
// its callback stores the subcommand's exit status in *status.
#pragma once

#include <CLI/CLI.hpp>

namespace nimbix::cli {

void AddApkInfoCommand(CLI::App* app, int* status);
void AddManifestCommand(CLI::App* app, int* status);
void AddQueryCommand(CLI::App* app, int* status);
void AddUploadCommand(CLI::App* app, int* status);

}  // namespace nimbix::cli
