#include "cli_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace nimbix::cli {

bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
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
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  *bytes = all.str();
  return true;
}

int OpenRegularFile(const std::string& path, std::string* error, int64_t* size) {
  // Opened without blocking and checked on the open file: a FIFO or a device must not stall
  // the tool.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error =
        errno == ENOENT ? "not found" : std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "is a folder, not a file" : "not a regular file";
    close(fd);
    return -1;
  }
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  return fd;
}

bool CheckApkFile(const std::string& path, std::string* error) {
  int64_t size = 0;
  const int fd = OpenRegularFile(path, error, &size);
  if (fd < 0) return false;
  const off_t file_size = static_cast<off_t>(size);
  if (file_size == 0) {
    close(fd);
    *error = "empty file, not a zip archive";
    return false;
  }
  // The end-of-central-directory record lies in the last 64 KiB + 22 bytes.
  const off_t tail = file_size < 65557 ? file_size : off_t{65557};
  std::string bytes(static_cast<size_t>(tail), '\0');
  bool read = pread(fd, &bytes[0], bytes.size(), file_size - tail) == tail;
  close(fd);
  if (!read) {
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
  std::u16string ignored;
  return Utf8ToUtf16(text, &ignored);
}

std::string TerminalText(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    std::u16string ignored;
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
  cmd->add_option("--format", *format, "Output format: table, json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}))
      ->capture_default_str();
}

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
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool LoadNetwork(const std::string& netlib_option, TransferObserver observer, void* context,
                 std::string* error) {
  const std::string netlib =
      netlib_option.empty() ? NetworkLibraryFolder() + "/libnimbixnet.so" : netlib_option;
  std::string load = netlib;
  const std::string front = NetworkLibraryFolder() + "/libnimbixmeter.so";
  void* handle = dlopen(front.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto set_target =
      handle ? reinterpret_cast<void (*)(const char*)>(dlsym(handle, "NimbixMeterSetTarget"))
             : nullptr;
  auto set_observer = handle ? reinterpret_cast<void (*)(TransferObserver, void*)>(
                                   dlsym(handle, "NimbixMeterSetObserver"))
                             : nullptr;
  if (set_target != nullptr && set_observer != nullptr) {
    set_target(netlib.c_str());
    set_observer(observer, context);
    load = front;  // the library loads the same, already initialised module
    g_front = handle;
  }
  std::u16string path;
  if (!Utf8ToUtf16(load, &path) || InitTavrixNetBaseDll(path.c_str()) != 1) {
    *error = "cannot load the network library " + TerminalText(netlib);
    return false;
  }
  return true;
}

std::string LastTransferFailure() {
  if (g_front == nullptr) return {};
  auto last =
      reinterpret_cast<int (*)(int*, long*, char*, int)>(dlsym(g_front, "NimbixMeterLastTransfer"));
  int code = 0;
  long status = 0;
  char text[256] = {};
  if (last == nullptr || last(&code, &status, text, sizeof text) != 1) return {};
  if (code != 0) return std::string("libcurl: ") + (text[0] != 0 ? text : std::to_string(code));
  if (status != 0 && (status < 200 || status > 299)) return "HTTP status " + std::to_string(status);
  return {};
}

InterruptWatch::InterruptWatch(std::function<void()> cancel) : cancel_(std::move(cancel)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread starts, so every thread inherits the mask and only sigtimedwait
  // takes the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set] {
    const timespec tick{0, 50 * 1000 * 1000};
    while (!stop_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0 && !interrupted_.exchange(true)) cancel_();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  stop_.store(true);
  watcher_.join();
  // A signal that comes after the work is done still interrupts, as it would without the watch.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string NetlibHelp() {
#ifdef NIMBIX_CLI_PRIVATE_LIBDIR
  const std::string installed = NIMBIX_CLI_PRIVATE_LIBDIR;
#else
  const std::string installed = "../lib/nimbix";
#endif
  return "Network library (default: libnimbixnet.so beside this program in a build tree, or in " +
         installed + " relative to it once installed)";
}

std::string NetworkLibraryFolder() {
  const std::string own = ToolFolder();
#ifdef NIMBIX_CLI_PRIVATE_LIBDIR
  // An installed copy keeps its libraries in a private folder that moves with the prefix.
  const std::string installed = own + "/" + NIMBIX_CLI_PRIVATE_LIBDIR;
  struct stat st;
  if (stat((installed + "/libnimbixnet.so").c_str(), &st) == 0) return installed;
#endif
  return own;
}

}  // namespace nimbix::cli
