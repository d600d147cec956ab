// Hexadecimal text for digests in the database, the CSV files and the request log.
#pragma once

#include <string>

namespace nimbix::cloud {

// Lowercase hexadecimal digits of the bytes.
std::string ToHex(const std::string& bytes);

// Bytes of an even-length hexadecimal text (either case); false for anything else.
bool FromHex(const std::string& text, std::string* bytes);

}  // namespace nimbix::cloud
