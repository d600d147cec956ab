// The tool's operating-system services on POSIX systems.
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace nimbix::cli::os {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

InputFile::~InputFile() {
  // Descriptor 0 is a valid open file, so the test is >= 0; the initial -1 means nothing was
  // opened.
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool InputFile::Open(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one, O_NOCTTY keeps a
  // terminal from becoming the controlling one, and O_CLOEXEC closes the descriptor in a program
  // started by exec.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error =
        errno == ENOENT ? "not found" : std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  // The old file is closed only once the new one is open, so a failed Open leaves the object on
  // the file it had.
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = fd;
  return true;
}

bool InputFile::Describe(Kind* kind, int64_t* size, std::string* error) const {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  *kind = S_ISREG(st.st_mode) ? Kind::kRegular : S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

int64_t InputFile::ReadAt(void* buffer, size_t n, int64_t offset) const {
  return pread(static_cast<int>(handle_), buffer, n, static_cast<off_t>(offset));
}

int64_t InputFile::Read(void* buffer, size_t n) const {
  for (;;) {
    const ssize_t got = read(static_cast<int>(handle_), buffer, n);
    // A signal handler that ran before data arrived ends the call with EINTR; nothing was read, so
    // the same request is repeated.
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int64_t StdioFileSize(std::FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  // readlink writes no terminating null, so the count alone gives the length; "/opt/nimbix/nimbix"
  // then ends as "/opt/nimbix".
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

const char kSeparator = '/';

std::string ModuleFileName(const std::string& base_name) {
  return "lib" + base_name + ".so";
}

void* LoadModule(const std::string& path) {
  // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
  // instead of a later call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ModuleSymbol(void* module, const char* name) {
  return module != nullptr ? dlsym(module, name) : nullptr;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

void BinaryStdout() {}

bool CanConnect(const std::string& host, const std::string& port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A finished connect makes the socket ready whether it succeeded or failed, so SO_ERROR is
      // read for the outcome: 0 for an open connection, ECONNREFUSED for a refused one. After a
      // timeout poll returns 0.
      ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place, so the pattern becomes the folder's path. With no
  // TMPDIR, or an empty one, the prefix "nimbix-" gives "/tmp/nimbix-XXXXXX".
  std::string pattern =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  *path = pattern;
  return true;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder after its contents, since only an empty folder can be removed.
  // FTW_PHYS reports a symbolic link itself, so the link goes and its target stays.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        std::remove(p);
        return 0;  // remove what can be removed
      },
      16, FTW_DEPTH | FTW_PHYS);
}

namespace {
sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BeginCatchingInterrupts() {
  // Blocked before the watching thread starts, so every thread inherits the mask and only
  // sigtimedwait takes the signals.
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForInterrupt(int timeout_ms) {
  const sigset_t set = InterruptSignals();
  // 1500 ms becomes 1 s and 500,000,000 ns; the nanosecond part must stay below one second.
  const timespec tick{timeout_ms / 1000, (timeout_ms % 1000) * 1000L * 1000L};
  // The result is the signal's number, which is no longer pending afterwards, or -1 when the time
  // runs out.
  return sigtimedwait(&set, nullptr, &tick) > 0;
}

void EndCatchingInterrupts() {
  // A signal that comes after the work is done still interrupts, as it would without the watch.
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace nimbix::cli::os
