// The nimbix-cloud command line: serving, verdict management and key generation.
#pragma once

namespace nimbix::cloud {

// Parses the arguments, runs the command and returns the process exit code.
int RunCloudCli(int argc, char** argv);

}  // namespace nimbix::cloud
