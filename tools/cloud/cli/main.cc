// nimbix-cloud: the local reference cloud verdict service.
#include "cli/cloud_cli.h"

int main(int argc, char** argv) {
  return nimbix::cloud::RunCloudCli(argc, argv);
}
