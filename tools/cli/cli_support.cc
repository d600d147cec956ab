/*
 * Turns command-line input into checked files and names, makes text fit for the terminal, CSV or
 * the UTF-16 interface, and loads the network library. Utf8ToUtf16 is the one decoder: IsUtf8,
 * TerminalText and LoadNetwork all rely on its verdict. Functions that can fail return false, most
 * with a reason in *error that ReportFailure can print. LoadNetwork must run before
 * LastTransferFailure can report anything, since they share the handle of the front module.
 * InterruptWatch runs a thread for as long as the object lives.
 */
#include "cli_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace nimbix::cli {

// Decodes one code point per pass. On false, *out may hold the text converted before the bad byte,
// so callers must not use it.
bool Utf8ToUtf16(const std::string& text, Text16* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    // The lead byte gives the number of continuation bytes and the top bits of the code point. A
    // stray continuation byte (0x80 to 0xbf) or a byte from 0xf8 up matches no form and is
    // refused.
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      extra = 2;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= text.size() && extra > 0) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // The smallest code point that needs each length, which refuses overlong forms: c0 80 decodes
    // to 0, below 0x80. Surrogates are refused too, as UTF-16 reserves them for the pairs made
    // below.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x10000) {
      // A surrogate pair carries 20 bits, 10 in each half: U+1F600 becomes 0xf600 and is written
      // as d83d de00.
      cp -= 0x10000;
      out->push_back(static_cast<NimbixChar16>(0xd800 + (cp >> 10)));
      out->push_back(static_cast<NimbixChar16>(0xdc00 + (cp & 0x3ff)));
    } else {
      out->push_back(static_cast<NimbixChar16>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(os::OpenStdioFile(path, "rb"), std::fclose);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  // Read once into a buffer of the file's size, so the bytes are held once (a file that grew
  // meanwhile, or one of unknown size, is read on in pieces).
  std::string all;
  const int64_t size = os::StdioFileSize(in.get());
  if (size > 0 && static_cast<uint64_t>(size) < all.max_size()) {
    all.resize(static_cast<size_t>(size));
    // Shrinks the buffer to what was actually read, so a file that became shorter leaves no
    // padding of zero bytes.
    all.resize(std::fread(&all[0], 1, all.size(), in.get()));
  }
  // Reads on only if the first read filled the buffer or there was no usable size; a short read
  // already means the end or an error.
  if (!std::ferror(in.get()) && (size <= 0 || all.size() == static_cast<size_t>(size))) {
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) all.append(buffer, got);
  }
  // fread returns 0 both at the end and on an error, so the stream is asked which it was. *bytes
  // is left untouched on failure.
  if (std::ferror(in.get())) {
    *error = "read error";
    return false;
  }
  *bytes = std::move(all);
  return true;
}

bool OpenRegularFile(const std::string& path, os::InputFile* file, std::string* error,
                     int64_t* size) {
  // Opened without blocking and checked on the open file: a FIFO or a device must not stall
  // the tool.
  if (!file->Open(path, error)) return false;
  os::InputFile::Kind kind;
  int64_t length = 0;
  if (!file->Describe(&kind, &length, error)) return false;
  if (kind != os::InputFile::Kind::kRegular) {
    *error =
        kind == os::InputFile::Kind::kFolder ? "is a folder, not a file" : "not a regular file";
    return false;
  }
  if (size != nullptr) *size = length;
  return true;
}

// A quick plausibility test: it looks for the end record's signature anywhere in the tail and does
// not examine the record's fields.
bool CheckApkFile(const std::string& path, std::string* error) {
  int64_t file_size = 0;
  os::InputFile file;
  if (!OpenRegularFile(path, &file, error, &file_size)) return false;
  if (file_size == 0) {
    *error = "empty file, not a zip archive";
    return false;
  }
  // The end-of-central-directory record lies in the last 64 KiB + 22 bytes.
  const int64_t tail = file_size < 65557 ? file_size : int64_t{65557};
  std::string bytes(static_cast<size_t>(tail), '\0');
  if (file.ReadAt(&bytes[0], bytes.size(), file_size - tail) != tail) {
    *error = "read error";
    return false;
  }
  if (bytes.find(std::string("PK\x05\x06", 4)) == std::string::npos) {
    *error = "not a zip archive";
    return false;
  }
  return true;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

void ReportFailure(const char* command, const std::string& file, const std::string& what) {
  std::cerr << "nimbix " << command << ": " << TerminalText(file) << ": " << what << "\n";
}

bool IsUtf8(const std::string& text) {
  Text16 ignored;
  return Utf8ToUtf16(text, &ignored);
}

std::string TerminalText(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A length taken from the lead byte alone. Bytes that cannot start a sequence also get a value
    // here, and the check below resets them to 0.
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    Text16 ignored;
    if (c >= 0x80 && (i + length > text.size() || (c & 0xf8) == 0xf8 ||
                      !Utf8ToUtf16(text.substr(i, length), &ignored))) {
      length = 0;  // not a UTF-8 sequence: escape this byte alone
    }
    if (length > 1) {
      // C1 controls (U+0080 to U+009F) act on terminals as their escape forms do.
      const bool c1 = c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
      if (!c1) {
        out.append(text, i, length);
        i += length;
        continue;
      }
      out += "\\u00";
      out += kDigits[static_cast<unsigned char>(text[i + 1]) >> 4];
      out += kDigits[static_cast<unsigned char>(text[i + 1]) & 15];
      i += 2;
      continue;
    }
    // A backslash is doubled so that a name containing the two characters \n cannot be confused
    // with an escaped newline. Bytes with length 0 are at least 0x80, so they reach the \xNN
    // branch.
    if (length == 1 && c >= 0x20 && c != 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    ++i;
  }
  return out;
}

// Keeps the order of the arguments, with the names from standard input placed where the first "-"
// stood. Blank lines are dropped, as is a carriage return at a line's end.
std::vector<std::string> ExpandFileArgs(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool stdin_read = false;
  for (const std::string& arg : args) {
    if (arg != "-") {
      files.push_back(arg);
      continue;
    }
    if (stdin_read) continue;  // standard input holds one list
    stdin_read = true;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) files.push_back(line);
    }
  }
  return files;
}

bool ResolveSingleFile(const char* command, std::string* file) {
  if (*file != "-") return true;
  const std::vector<std::string> names = ExpandFileArgs({"-"});
  if (names.size() != 1) {
    std::cerr << "nimbix " << command << ": standard input must hold exactly one file name, not "
              << names.size() << "\n";
    return false;
  }
  *file = names.front();
  return true;
}

void AddFormatOption(CLI::App* cmd, std::string* format) {
  // CLI11 keeps a reference to *format and captures its present value as the default shown in the
  // help, so the caller must set it beforehand and keep it alive through parsing.
  cmd->add_option("--format", *format, "Output format: table, json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}))
      ->capture_default_str();
}

// Quotes only for a comma, a quote or a line break, and doubles inner quotes: a"b becomes "a""b".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace nimbix::cli

namespace nimbix::cli {

namespace {
void* g_front = nullptr;  // libnimbixmeter.so, once loaded
}  // namespace

std::string ToolFolder() {
  return os::ExecutableFolder();
}

bool LoadNetwork(const std::string& netlib_option, TransferObserver observer, void* context,
                 std::string* error) {
  const std::string folder = NetworkLibraryFolder() + os::kSeparator;
  const std::string netlib =
      netlib_option.empty() ? folder + os::ModuleFileName("nimbixnet") : netlib_option;
  std::string load = netlib;
  const std::string front = folder + os::ModuleFileName("nimbixmeter");
  void* handle = os::LoadModule(front);
  auto set_target =
      reinterpret_cast<void (*)(const char*)>(os::ModuleSymbol(handle, "NimbixMeterSetTarget"));
  auto set_observer = reinterpret_cast<void (*)(TransferObserver, void*)>(
      os::ModuleSymbol(handle, "NimbixMeterSetObserver"));
  // The front is used only when both entry points are found. It receives the real library's path
  // and the observer before its own path goes to InitTavrixNetBaseDll; otherwise load still names
  // the network library and g_front stays null.
  if (set_target != nullptr && set_observer != nullptr) {
    set_target(netlib.c_str());
    set_observer(observer, context);
    load = front;  // the library loads the same, already initialised module
    g_front = handle;
  }
  Text16 path;
  if (!Utf8ToUtf16(load, &path) || InitTavrixNetBaseDll(path.c_str()) != 1) {
    *error = "cannot load the network library " + TerminalText(netlib);
    return false;
  }
  return true;
}

std::string LastTransferFailure() {
  if (g_front == nullptr) return {};
  auto last = reinterpret_cast<int (*)(int*, long*, char*, int)>(
      os::ModuleSymbol(g_front, "NimbixMeterLastTransfer"));
  int code = 0;
  long status = 0;
  char text[256] = {};
  if (last == nullptr || last(&code, &status, text, sizeof text) != 1) return {};
  // A libcurl code takes precedence over the HTTP status, with the number standing in for missing
  // text: code 7 without text gives "libcurl: 7". Status 204 gives an empty result and 503 gives
  // "HTTP status 503".
  if (code != 0) return std::string("libcurl: ") + (text[0] != 0 ? text : std::to_string(code));
  if (status != 0 && (status < 200 || status > 299)) return "HTTP status " + std::to_string(status);
  return {};
}

InterruptWatch::InterruptWatch(std::function<void()> cancel) : cancel_(std::move(cancel)) {
  // Catching starts before the thread that waits for interrupts. The thread is started in the
  // body, when the flags and cancel_ it uses are already initialised.
  os::BeginCatchingInterrupts();
  watcher_ = std::thread([this] {
    while (!stop_.load()) {
      // exchange returns the previous value, so cancel_ runs for the first interrupt only, and
      // interrupted() is already true while it runs.
      if (os::WaitForInterrupt(50) && !interrupted_.exchange(true)) cancel_();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  // The order matters: the thread is told to stop and joined before catching ends, and the members
  // it uses are destroyed only after that. The join waits for a cancel_ call still in progress.
  stop_.store(true);
  watcher_.join();
  os::EndCatchingInterrupts();
}

std::string NetlibHelp() {
#ifdef NIMBIX_CLI_PRIVATE_LIBDIR
  const std::string installed = NIMBIX_CLI_PRIVATE_LIBDIR;
#else
  const std::string installed = "../lib/nimbix";
#endif
  return "Network library (default: " + os::ModuleFileName("nimbixnet") +
         " beside this program in a build tree, or in " + installed +
         " relative to it once installed)";
}

std::string NetworkLibraryFolder() {
  const std::string own = ToolFolder();
#ifdef NIMBIX_CLI_PRIVATE_LIBDIR
  // An installed copy keeps its libraries in a private folder that moves with the prefix.
  const std::string installed = own + os::kSeparator + NIMBIX_CLI_PRIVATE_LIBDIR;
  // The private folder is chosen only if the network library is really there, so a build
  // configured for installation also works from its build tree.
  if (os::Exists(installed + os::kSeparator + os::ModuleFileName("nimbixnet"))) return installed;
#endif
  return own;
}

}  // namespace nimbix::cli
