// The few operating-system services of the nimbix tool, so that its subcommands are plain C++:
// one implementation for POSIX systems (os_posix.cc) and one for Windows (os_win32.cc). Every
// path is UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nimbix::cli::os {

// The program's arguments as UTF-8: argv itself on POSIX systems, the wide command line on
// Windows (where argv is in the ANSI code page and loses what it cannot represent).
std::vector<std::string> Arguments(int argc, char** argv);

// A file opened for reading; closed when destroyed.
class InputFile {
 public:
  enum class Kind { kRegular, kFolder, kOther };

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens without blocking on a FIFO or a device (folders open too, so that they can be told
  // apart). False with *error "not found" or "cannot be opened: <the system's reason>".
  bool Open(const std::string& path, std::string* error);
  // What the open file is, and its size. False with *error the system's reason.
  bool Describe(Kind* kind, int64_t* size, std::string* error) const;
  // Reads up to n bytes at offset without moving the file position; the count, or -1.
  int64_t ReadAt(void* buffer, size_t n, int64_t offset) const;
  // Reads up to n bytes at the file position; the count (0 at the end), or -1.
  int64_t Read(void* buffer, size_t n) const;

 private:
  intptr_t handle_ = -1;
};

// fopen for a UTF-8 path (on Windows through the wide-path call); errno is set on failure.
std::FILE* OpenStdioFile(const std::string& path, const char* mode);
// The size of a file opened by OpenStdioFile when it is a regular file; -1 otherwise.
int64_t StdioFileSize(std::FILE* file);

// Whether something exists at path.
bool Exists(const std::string& path);

// The folder holding the running executable, or "." when it cannot be found.
std::string ExecutableFolder();

// The system's separator for the folders this module builds paths in.
extern const char kSeparator;

// The platform's file name of a loadable module of the tool: "libNAME.so" or "NAME.dll".
std::string ModuleFileName(const std::string& base_name);

// Loads a module file (its symbols kept local); null when it cannot be loaded.
void* LoadModule(const std::string& path);
// An exported symbol of a loaded module, or null.
void* ModuleSymbol(void* module, const char* name);

// Whether standard error is a terminal (a console on Windows).
bool StderrIsTerminal();

// Puts standard output in binary mode: Windows would otherwise turn "\n" into "\r\n".
void BinaryStdout();

// Whether a TCP connection to host and port opens within timeout_ms.
bool CanConnect(const std::string& host, const std::string& port, int timeout_ms);

// Makes a private (owner-only where the system has such rights) temporary folder whose name
// starts with prefix. False with *error the system's reason.
bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error);
// Removes a folder and everything in it, as far as it can.
void RemoveTree(const std::string& path);

// Interrupt requests (SIGINT and SIGTERM; on Windows Ctrl-C and Ctrl-Break) do not end the
// process between BeginCatchingInterrupts and EndCatchingInterrupts, both called on the same
// thread; WaitForInterrupt, called on one other thread started after the first call, waits up
// to timeout_ms for one and takes it.
void BeginCatchingInterrupts();
bool WaitForInterrupt(int timeout_ms);
void EndCatchingInterrupts();

}  // namespace nimbix::cli::os
