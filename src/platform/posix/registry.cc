/*
 * Looks up a program's value in a text file of "name = value" lines whose location comes from the
 * environment. ReadAppPathValue asks AppPathsFile for the location, reads the whole file and scans
 * it line by line. Nothing is cached, so each lookup sees the current environment and file.
 */
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/file.h"
#include "util/allocation_failure.h"
#include "util/ascii.h"

namespace nimbix::platform {
namespace {

constexpr char kSettingsVariable[] = "NIMBIX_APP_PATHS";

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A variable set to an empty string counts as unset, so the next choice in AppPathsFile applies.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

std::string AppPathsFile() noexcept try {
  if (const char* file = Variable(kSettingsVariable)) return file;
  if (const char* config = Variable("XDG_CONFIG_HOME")) {
    return std::string(config) + "/nimbix/app-paths";
  }
  if (const char* home = Variable("HOME")) return std::string(home) + "/.config/nimbix/app-paths";
  return {};
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
  return {};
}

bool ReadAppPathValue(std::string_view program, std::string* value) noexcept {
  try {
    std::string file_name = AppPathsFile();
    if (file_name.empty() || program.empty()) return false;
    std::FILE* file = OpenFile(file_name, "rb");
    if (file == nullptr) return false;
    std::string content;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
    std::fclose(file);

    std::string_view rest = content;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // The last line may lack a newline; rest then becomes empty, which ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      // The first '=' splits the line, so a value may contain more: "a=b=c" gives "b=c".
      size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      if (!AsciiEqualsIgnoringCase(Trim(line.substr(0, equals)), program)) continue;
      std::string_view found = Trim(line.substr(equals + 1));
      // The first line with a matching name decides: if its value is empty or too long, later
      // duplicates are not tried.
      if (found.empty() || found.size() > kMaxAppPathLength) return false;
      value->assign(found.data(), found.size());
      return true;
    }
    return false;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
