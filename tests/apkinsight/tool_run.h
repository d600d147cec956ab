// Runs the nimbix tool from an apkinsight test and collects its status and output: through a
// shell on POSIX systems, through the Windows launcher under Wine.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "support/program_run.h"
#else
#include <sys/wait.h>
#endif
#include "support/temp_dir.h"

namespace nimbix::apkinsight {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

#if defined(_WIN32)
inline ToolRun RunNimbix(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const std::string& arg : args) words.push_back(test::WinePath(arg));
  test::ProgramRun run = test::RunProgram(NIMBIX_CLI_PATH, words, "", 20000);
  return {run.status, test::WithLfLines(run.out), test::WithLfLines(run.err)};
}
#else
inline ToolRun RunNimbix(const std::vector<std::string>& args) {
  test::TempDir dir;
  std::string command = std::string("timeout -k 5 20 '") + NIMBIX_CLI_PATH + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>'" + dir.File("stderr.txt") + "'";
  ToolRun run;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = test::ReadFileBytes(dir.File("stderr.txt"));
  return run;
}
#endif

}  // namespace nimbix::apkinsight
