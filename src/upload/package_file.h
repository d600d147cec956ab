// Names and creates the temporary files of an upload: package archives of large chunks and
// the enciphered containers made from them. The package folder may be shared with other
// local users and the names are predictable, so every such file is created exclusively:
// never over an existing name, never through a symbolic link planted at the name, readable
// only by its owner. A name that is taken makes way for the next counter value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nimbix {

// Longest package-file or container name, in bytes (the names live in 260-byte buffers).
constexpr size_t kMaxPackageNameBytes = 259;

// The process-wide package counter: 0 at load, incremented atomically before each name is
// made, so the first name uses 1.
uint32_t NextPackageNumber();

// Package names are native (UTF-8) paths: the network library reads the containers by name.

// Creates "<folder>/<tick count><counter>.zip" for writing (folder native). On success *name is the
// file's name and *file its open stream (the caller closes it). False when the folder is empty, the
// name would be too long, or the file cannot be created.
[[nodiscard]] bool CreatePackageFile(const std::string& folder, std::string* name, FILE** file);

// The name CreatePackageFile would give, for a package held in memory: the counter steps the
// same way, but no file is made (only its container will be). False when the folder is empty
// or the name would be too long.
[[nodiscard]] bool NamePackage(const std::string& folder, std::string* name);

// Creates the container of a package file for writing: the package name with ".bin"
// appended, or when that name is taken a fresh "<tick count><counter>.zip.bin" beside it.
[[nodiscard]] bool CreateContainerFile(const std::string& package_name, std::string* name,
                                       FILE** file);

}  // namespace nimbix
