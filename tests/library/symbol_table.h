// Reading the names a shared library exports and the names it is allowed to export.
#pragma once

#include <set>
#include <string>

namespace nimbix::test {

// The export names listed in a file, one a line ('#' starts a comment line). False when the
// file cannot be read.
bool ReadExportList(const std::string& path, std::set<std::string>* names, std::string* error);

// The defined symbols of a shared library's dynamic symbol table (as `nm -D --defined-only`
// lists them, version suffixes removed). False when nm fails.
bool ReadDynamicSymbols(const std::string& library, std::set<std::string>* names,
                        std::string* error);

}  // namespace nimbix::test
