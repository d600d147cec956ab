/*
 * Fills sets of names from two sources: a text file, and the output of nm run on a library. Both
 * readers add to the caller's set without clearing it and write error only when they return false.
 * An nm line that does not parse ends the read with the names before it already added.
 */
#include "symbol_table.h"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace nimbix::test {

bool ReadExportList(const std::string& path, std::set<std::string>* names, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    names->insert(line);
  }
  return true;
}

bool ReadDynamicSymbols(const std::string& library, std::set<std::string>* names,
                        std::string* error) {
  const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "cannot run nm";
    return false;
  }
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // The pipe is read to its end first, so nm can finish writing; its stderr was merged in, so
  // output also holds nm's own message for the error below.
  int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "nm failed on " + library + ":\n" + output;
    return false;
  }
  // Lines are "<address> <type> <name>"; the name may carry "@VERSION" or "@@VERSION".
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) {
      *error = "unexpected nm line: " + line;
      return false;
    }
    // "foo@@V1" becomes "foo"; without an '@', find gives npos and substr keeps the whole name.
    names->insert(name.substr(0, name.find('@')));
  }
  return true;
}

}  // namespace nimbix::test
