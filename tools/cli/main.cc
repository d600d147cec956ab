// nimbix: inspect APKs (and, in later versions, query the cloud service and upload files)
// through libNimbix.so.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "nimbix/version.h"
#include "os/os.h"

int main(int argc, char** argv) {
  CLI::App app{"nimbix: APK inspection, cloud queries and uploads through libNimbix"};
  app.set_version_flag("--version", "nimbix " NIMBIX_VERSION_STRING);
  app.require_subcommand(1);
  // The same options on every platform: on Windows CLI11 would also read "/x" as an option, and
  // so take a path such as "/tmp/a.apk" for one. Set before the subcommands, which inherit it.
  app.allow_windows_style_options(false);
  app.set_help_all_flag("--help-all", "Show the help of every subcommand");
  int status = 0;
  nimbix::cli::AddApkInfoCommand(&app, &status);
  nimbix::cli::AddManifestCommand(&app, &status);
  nimbix::cli::AddQueryCommand(&app, &status);
  nimbix::cli::AddUploadCommand(&app, &status);
  // Arguments are UTF-8 on every platform (on Windows taken from the wide command line).
  std::vector<std::string> arguments = nimbix::cli::os::Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; any usage error exits 2, as most command-line tools do.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return status;
}
