// What the subcommands share: UTF-16 paths for the C interface, reading input files whole,
// and naming why a file could not be inspected.
#pragma once

#include <cstdint>
#include <string>

#include "nimbix/nimbix.h"

namespace nimbix::cli {

// UTF-8 (how the shell passes names) to the UTF-16 of the C interface. False for bytes that
// are not UTF-8.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

// Reads a whole file. False with *error set (the system's reason) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error);

// Checks that a file can be an APK before the library is asked: exists, is a regular file,
// can be read, is not empty, ends with a zip end-of-central-directory record. False with
// *error naming the problem.
bool CheckApkFile(const std::string& path, std::string* error);

// Lowercase hex of bytes.
std::string Hex(const uint8_t* bytes, size_t n);

// The folder that holds the network library and the upload meter: beside this program in the
// build tree, NIMBIX_CLI_PRIVATE_LIBDIR (relative to this program's folder) once installed.
std::string NetworkLibraryFolder();

// Prints "nimbix <command>: <file>: <what>" on stderr.
void ReportFailure(const char* command, const std::string& file, const std::string& what);

}  // namespace nimbix::cli
