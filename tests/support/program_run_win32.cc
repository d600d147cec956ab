/*
 * Starts a Windows program with its three standard streams tied to files in a temporary folder,
 * waits for it, and reads the files back. Using files means that nobody has to drain a pipe while
 * the program runs, however much it prints. Arguments travel from UTF-8 to UTF-16 and are then
 * quoted into the single command line that CreateProcessW takes. The remaining functions are plain
 * text helpers that prepare paths and command words or even out line ends, and they share no state
 * with the run.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace nimbix::test {

namespace {

// The first call measures and the second converts. With an explicit length no terminating zero is
// counted: the two bytes of "é" give n = 1. Empty text is handled first because the API rejects a
// length of 0.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// blank or a quote (or is empty), with backslashes doubled only before a quote.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Counts a run of backslashes that is not yet written, since its final length depends on what
  // follows it.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A quote needs its preceding backslashes doubled plus one for itself: one backslash and a
    // quote become three backslashes and a quote.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled or they would escape it.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// An inheritable handle of a file for the child's standard streams.
HANDLE InheritableFile(const std::string& path, bool write) {
  // The TRUE makes the handle inheritable; without it the child could not use the handle as a
  // stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& stdin_text, int timeout_ms) {
  ProgramRun run;
  TempDir streams;
  const std::string in_path = streams.Write("stdin", stdin_text);
  const std::string out_path = streams.File("stdout");
  const std::string err_path = streams.File("stderr");
  HANDLE in = InheritableFile(in_path, false);
  HANDLE out = InheritableFile(out_path, true);
  HANDLE err = InheritableFile(err_path, true);
  std::wstring command = QuoteArgument(Wide(program));
  for (const std::string& a : args) command += L" " + QuoteArgument(Wide(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // The && chain tries the start only when all three files opened. CreateProcessW may write into
  // its command line, hence the mutable command.data().
  const bool started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                       err != INVALID_HANDLE_VALUE &&
                       CreateProcessW(Wide(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &process);
  // The child has its own inherited handles by now, so the parent's are closed whether or not the
  // start worked.
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) {
    run.err = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
    return run;
  }
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    // The unsigned code is kept bit for bit, so 0xC0000005 shows up as -1073741819.
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
  } else {
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess returns before the process is gone; this wait makes sure it has stopped
    // writing before the files are read.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.out = ReadFileBytes(out_path);
  run.err = ReadFileBytes(err_path);
  return run;
}

// "/tmp/a" becomes "Z:\tmp\a"; a relative or empty path comes back as it is.
std::string WinePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string WithLfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped, so a lone CR stays and CR CR LF becomes CR LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // in_word is kept apart from word's content so that '' yields an empty word. The line a 'b c' ''
  // gives three words: a, "b c" and an empty one.
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace nimbix::test
