// Runs a Windows program from a Windows test and collects what it printed: the CLI tests'
// way to start nimbix.exe there, where they cannot use a POSIX shell. The program's standard
// input reads stdin_text; a run that has not ended after timeout_ms is ended (status -1).
#pragma once

#if defined(_WIN32)

#include <string>
#include <vector>

namespace nimbix::test {

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& stdin_text = "", int timeout_ms = 30000);

// A build machine's absolute path ("/...") as a Windows program under Wine names it (drive Z:
// maps /), so that no tool takes it for a "/option"; any other text unchanged.
std::string WinePath(const std::string& path);

// Text with its CRLF line ends (a Windows program's text-mode output) turned into LF.
std::string WithLfLines(const std::string& text);

// Splits a command line of the POSIX tests into its words: blanks separate them, and single
// quotes keep blanks (and nothing else special) inside one.
std::vector<std::string> ShellWords(const std::string& line);

}  // namespace nimbix::test

#endif
