// The nimbix-cloud command line: serving, verdict management and key generation.
#pragma once

namespace nimbix::cloud {

// Parses the arguments, runs the command and returns the process exit code.
int RunCloudCli(int argc, char** argv);

// Where the build's development key file lies relative to the folder of the nimbix-cloud
// binary; empty for a build with deployment keys. Without --key-file the service reads it there.
const char* DevKeyFileFromBinary();

}  // namespace nimbix::cloud
