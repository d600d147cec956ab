// Verdict records as CSV: the format of `verdicts import` and `verdicts list`.
// The first line names the columns (any order); "kind" and "digest" are required, every other
// column is optional and defaults to 0 / empty / false. Fields may be quoted with '"' and a
// quote inside a quoted field is doubled.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "store/cloud_database.h"

namespace nimbix::cloud {

// Column names in the order `WriteVerdictCsv` writes them.
extern const char* const kVerdictCsvColumns[11];

// Reads every record; false with *error naming the line when any line is malformed (then
// *verdicts is left empty so that an import is all or nothing).
bool ReadVerdictCsv(std::istream& in, std::vector<Verdict>* verdicts, std::string* error);

// Writes a header line and one line per record.
void WriteVerdictCsv(std::ostream& out, const std::vector<Verdict>& verdicts);

// Checks the digest for its kind (40 hex digits for SHA-1s, a non-empty multiple of 32 for
// fingerprints) and lowercases it; false with *error set otherwise.
bool NormaliseVerdictDigest(Verdict* verdict, std::string* error);

}  // namespace nimbix::cloud
