// What the subcommands share: UTF-16 paths for the C interface, reading input files whole,
// and naming why a file could not be inspected.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nimbix/nimbix.h"
#include "os/os.h"

namespace nimbix::cli {

// UTF-16 text as the C interface takes it: NimbixChar16 is wchar_t on Windows, char16_t elsewhere.
using Text16 = std::basic_string<NimbixChar16>;

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Whether text is well-formed UTF-8.
bool IsUtf8(const std::string& text);

// Text for the terminal: control characters (escape sequences, newlines) and bytes that are not
// UTF-8 become visible escapes (\n, \t, \xNN), so neither service text nor a file name can drive
// the terminal. JSON and CSV output keep the exact text instead.
std::string TerminalText(const std::string& text);

// The file arguments with each "-" replaced by the paths read from standard input, one a line.
std::vector<std::string> ExpandFileArgs(const std::vector<std::string>& args);

// The one file of a single-file subcommand: a *file of "-" is replaced by the name read from
// standard input. False, with a usage message on stderr, when standard input does not hold
// exactly one name.
bool ResolveSingleFile(const char* command, std::string* file);

// Adds --format table|json|csv (default table) to a subcommand.
void AddFormatOption(CLI::App* cmd, std::string* format);

// Opens a file for reading without blocking on a FIFO or device and checks that it is a regular
// file. False with *error naming why, in the words every subcommand uses.
bool OpenRegularFile(const std::string& path, os::InputFile* file, std::string* error,
                     int64_t* size = nullptr);

// A quoted CSV field when the text needs quoting.
std::string CsvField(const std::string& text);

// UTF-8 (how the shell passes names) to the UTF-16 of the C interface. False for bytes that
// are not UTF-8.
bool Utf8ToUtf16(const std::string& text, Text16* out);

// ASCII text (a literal) as UTF-16.
inline Text16 AsciiText16(const char* text) {
  return Text16(text, text + std::char_traits<char>::length(text));
}

// Reads a whole file. False with *error set (the system's reason) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error);

// Checks that a file can be an APK before the library is asked: exists, is a regular file,
// can be read, is not empty, ends with a zip end-of-central-directory record. False with
// *error naming the problem.
bool CheckApkFile(const std::string& path, std::string* error);

// The folder of the running tool, where the network library and its front are built and
// installed.
std::string ToolFolder();

// The --netlib help of every command that loads the network library: where its default is found.
std::string NetlibHelp();

// Loads the network library for InitTavrixNetBaseDll: netlib (default: libnimbixnet.so, on
// Windows nimbixnet.dll, in NetworkLibraryFolder()) behind the tool's own front,
// libnimbixmeter.so (nimbixmeter.dll) from the same folder,
// which reports finished transfers to observer (when not null) and remembers the last one's
// outcome. Without the front the network library is loaded directly. False with *error set when it
// cannot be loaded.
using TransferObserver = void (*)(void* context, const char* url, int64_t bytes_sent, int result);
bool LoadNetwork(const std::string& netlib, TransferObserver observer, void* context,
                 std::string* error);

// Why the last transfer failed, in words ("libcurl: Couldn't connect to server", "HTTP status
// 503"); empty when it succeeded with a 2xx status, when there was none, or without the front.
std::string LastTransferFailure();

// Lowercase hex of bytes.
std::string Hex(const uint8_t* bytes, size_t n);

// The folder that holds the network library and the upload meter: beside this program in the
// build tree, NIMBIX_CLI_PRIVATE_LIBDIR (relative to this program's folder) once installed.
std::string NetworkLibraryFolder();

// Prints "nimbix <command>: <file>: <what>" on stderr, the file name escaped for the terminal.
void ReportFailure(const char* command, const std::string& file, const std::string& what);

}  // namespace nimbix::cli

namespace nimbix::cli {

// While alive, SIGINT and SIGTERM do not end the process: a watcher thread calls cancel once
// (from its own thread, never inside a signal handler, since the cancel exports take locks) and
// interrupted() turns true, so the subcommand can clean up and exit with kExitInterrupted.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> cancel);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  bool interrupted() const { return interrupted_.load(); }

 private:
  std::function<void()> cancel_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace nimbix::cli
