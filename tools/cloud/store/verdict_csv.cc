/*
 * Converts verdict records from and to CSV. For reading, ReadRecord splits the input into fields,
 * the header maps column names to positions, and each later record is checked field by field until
 * the first error. Records gather in a local list that reaches the caller only after the last one
 * passes. For writing, the columns follow a fixed order and Quote applies the escaping that
 * ReadRecord undoes.
 */
#include "store/verdict_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>

#include "util/ascii.h"
#include "util/hex.h"

namespace nimbix::cloud {

const char* const kVerdictCsvColumns[11] = {
    "kind", "digest",   "level",       "sub_level",    "trojan_name", "soft_class",
    "desc", "ext_info", "upload_flag", "engine_level", "engine_score"};

namespace {

// Splits one CSV record, reading further physical lines when a quoted field spans them.
// Returns false at end of input (no record) and sets *malformed for an unterminated quote.
bool ReadRecord(std::istream& in, std::vector<std::string>* fields, bool* malformed, int* line_no) {
  fields->clear();
  *malformed = false;
  std::string line;
  if (!std::getline(in, line)) return false;
  ++*line_no;
  std::string field;
  bool quoted = false;
  size_t i = 0;
  // Walks the text one character at a time, with quoted as the only state. For example, a,"b
  // ""c"", d",e gives three fields: a, then b "c", d, then e.
  for (;;) {
    if (i >= line.size()) {
      if (!quoted) break;
      // A quoted field runs on to the next line.
      if (!std::getline(in, line)) {
        *malformed = true;
        // Returning true makes the caller look at *malformed; false would pass for a normal end of
        // input.
        return true;
      }
      ++*line_no;
      // getline removed the line break, which is part of the quoted text, so it is put back.
      field.push_back('\n');
      i = 0;
      continue;
    }
    char c = line[i++];
    if (quoted) {
      if (c == '"') {
        if (i < line.size() && line[i] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      // A quote switches modes anywhere in a field, not just at its start: ab"c,d"e is the single
      // field abc,de.
      quoted = true;
    } else if (c == ',') {
      fields->push_back(field);
      field.clear();
    } else if (c == '\r' && i == line.size()) {
      // CRLF line ends.
    } else {
      field.push_back(c);
    }
  }
  // The last field has no comma after it, so it is added here. An empty line therefore yields one
  // empty field, which ReadVerdictCsv takes as a blank line.
  fields->push_back(field);
  return true;
}

// Empty text means 0, which gives absent columns their default. "12x" fails because parsing stops
// before the end, and 3000000000 fails the range check although it fits a long long.
bool ParseInt32(const std::string& text, int32_t* value) {
  if (text.empty()) {
    *value = 0;
    return true;
  }
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' ||
      v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Empty text is false, for absent columns. A word outside both lists is an error, so a typing
// mistake does not silently become false.
bool ParseBool(const std::string& text, bool* value) {
  std::string t = text;
  AsciiLowerInPlace(&t);
  if (t.empty() || t == "0" || t == "false" || t == "no") {
    *value = false;
    return true;
  }
  if (t == "1" || t == "true" || t == "yes") {
    *value = true;
    return true;
  }
  return false;
}

// Fields without special characters pass unchanged, while a"b,c becomes "a""b,c". A carriage
// return also forces quotes, since ReadRecord drops an unquoted one at the end of a line.
std::string Quote(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Decoding and encoding again gives each digest one spelling, which matters because the database
// compares digests as text. The record is changed only on success.
bool NormaliseVerdictDigest(Verdict* verdict, std::string* error) {
  std::string bytes;
  if (!HexDecode(verdict->digest_hex, &bytes)) {
    *error = "digest is not hexadecimal";
    return false;
  }
  // Sizes are in bytes, two digits each. A cert digest of 64 digits is 32 bytes and passes; one of
  // 40 digits is 20 bytes and fails, though that is the length the other kinds need.
  bool fits = verdict->kind == DigestKind::kCertFingerprint
                  ? (!bytes.empty() && bytes.size() % 16 == 0)
                  : bytes.size() == 20;
  if (!fits) {
    *error = verdict->kind == DigestKind::kCertFingerprint
                 ? "a cert digest is a non-empty multiple of 32 hex digits"
                 : "a SHA-1 digest has 40 hex digits";
    return false;
  }
  verdict->digest_hex = HexLower(bytes);
  return true;
}

bool ReadVerdictCsv(std::istream& in, std::vector<Verdict>* verdicts, std::string* error) {
  verdicts->clear();
  std::vector<std::string> fields;
  bool malformed = false;
  int line_no = 0;
  if (!ReadRecord(in, &fields, &malformed, &line_no) || malformed) {
    *error = "missing header line";
    return false;
  }
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = fields[i];
    // Blanks around a header name are trimmed, so " level " matches "level". A name of blanks
    // alone becomes empty and is then rejected as unknown.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    bool known = std::find(std::begin(kVerdictCsvColumns), std::end(kVerdictCsvColumns), name) !=
                 std::end(kVerdictCsvColumns);
    if (!known) {
      *error = "line 1: unknown column \"" + name + "\"";
      return false;
    }
    // emplace does not overwrite, so a false second value reveals a repeated name.
    if (!column.emplace(name, i).second) {
      *error = "line 1: column \"" + name + "\" appears twice";
      return false;
    }
  }
  if (!column.count("kind") || !column.count("digest")) {
    *error = "line 1: the columns kind and digest are required";
    return false;
  }
  std::vector<Verdict> out;
  while (ReadRecord(in, &fields, &malformed, &line_no)) {
    std::string where = "line " + std::to_string(line_no) + ": ";
    if (malformed) {
      *error = where + "unterminated quoted field";
      return false;
    }
    // The header has at least two columns, so a single empty field cannot be a real record.
    if (fields.size() == 1 && fields[0].empty()) continue;  // blank line
    // Repeated and unknown names were refused above, so column.size() equals the number of header
    // fields and the indexes used by get stay within fields.
    if (fields.size() != column.size()) {
      *error = where + "expected " + std::to_string(column.size()) + " fields, found " +
               std::to_string(fields.size());
      return false;
    }
    // An absent column reads as empty text, which the parsers below turn into 0 or false.
    auto get = [&](const char* name) -> std::string {
      auto it = column.find(name);
      return it == column.end() ? std::string() : fields[it->second];
    };
    Verdict v;
    if (!ParseDigestKind(get("kind"), &v.kind)) {
      *error = where + "kind must be mf_sha1, cert or file_sha1";
      return false;
    }
    v.digest_hex = get("digest");
    std::string digest_error;
    if (!NormaliseVerdictDigest(&v, &digest_error)) {
      *error = where + digest_error;
      return false;
    }
    // The targets point into this record's v, so the table is built again for each record.
    struct IntColumn {
      const char* name;
      int32_t* target;
    } ints[] = {{"level", &v.level},
                {"sub_level", &v.sub_level},
                {"engine_level", &v.engine_level},
                {"engine_score", &v.engine_score}};
    for (const auto& c : ints) {
      if (!ParseInt32(get(c.name), c.target)) {
        *error = where + c.name + " is not a 32-bit integer";
        return false;
      }
    }
    if (!ParseBool(get("upload_flag"), &v.upload_flag)) {
      *error = where + "upload_flag must be 0, 1, true or false";
      return false;
    }
    v.trojan_name = get("trojan_name");
    v.soft_class = get("soft_class");
    v.desc = get("desc");
    v.ext_info = get("ext_info");
    out.push_back(std::move(v));
  }
  *verdicts = std::move(out);
  return true;
}

void WriteVerdictCsv(std::ostream& out, const std::vector<Verdict>& verdicts) {
  for (size_t i = 0; i < 11; ++i) out << (i ? "," : "") << kVerdictCsvColumns[i];
  out << "\n";
  for (const Verdict& v : verdicts) {
    // Kind names and numbers contain no commas or quotes, so only the free text goes through
    // Quote.
    out << DigestKindName(v.kind) << ',' << v.digest_hex << ',' << v.level << ',' << v.sub_level
        << ',' << Quote(v.trojan_name) << ',' << Quote(v.soft_class) << ',' << Quote(v.desc) << ','
        << Quote(v.ext_info) << ',' << (v.upload_flag ? 1 : 0) << ',' << v.engine_level << ','
        << v.engine_score << "\n";
  }
}

}  // namespace nimbix::cloud
