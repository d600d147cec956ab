#include "cli_support.h"

#include <fcntl.h>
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

bool CheckApkFile(const std::string& path, std::string* error) {
  // Opened without blocking and checked on the open file: a FIFO or a device must not stall
  // the tool.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error =
        errno == ENOENT ? "not found" : std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "is a folder, not an APK file" : "not a regular file";
    close(fd);
    return false;
  }
  if (st.st_size == 0) {
    close(fd);
    *error = "empty file, not a zip archive";
    return false;
  }
  // The end-of-central-directory record lies in the last 64 KiB + 22 bytes.
  const off_t tail = st.st_size < 65557 ? st.st_size : off_t{65557};
  std::string bytes(static_cast<size_t>(tail), '\0');
  bool read = pread(fd, &bytes[0], bytes.size(), st.st_size - tail) == tail;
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
  std::cerr << "nimbix " << command << ": " << file << ": " << what << "\n";
}

namespace {

// The folder of this executable.
std::string OwnFolder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string NetworkLibraryFolder() {
  const std::string own = OwnFolder();
#ifdef NIMBIX_CLI_PRIVATE_LIBDIR
  // An installed copy keeps its libraries in a private folder that moves with the prefix.
  const std::string installed = own + "/" + NIMBIX_CLI_PRIVATE_LIBDIR;
  struct stat st;
  if (stat((installed + "/libnimbixnet.so").c_str(), &st) == 0) return installed;
#endif
  return own;
}

}  // namespace nimbix::cli
