/*
 * Takes a zip archive apart into a ZipModel, changes that model at random, and writes it back as
 * an archive whose offsets fit the new layout. MutateApk runs bytes through ParseZip, MutateModel
 * and WriteZip, and falls back to libFuzzer's byte mutation when the input does not parse or the
 * result does not fit. CrossOverApks parses two archives and moves entries from the second into
 * the first. EntryContent and SetEntryContent unpack and repack one entry, so that text and
 * digests can be changed beneath the compression. Random choices here come from a generator seeded
 * by the caller.
 */
#include "support/zip_mutator.h"

#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

// Supplied by libFuzzer. It changes the buffer in place and returns the new length, so the buffer
// must really hold max_size bytes, not just size.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace nimbix::fuzz {
namespace {

// Signatures are compared as little-endian numbers: the bytes 50 4B 03 04 at the start of a local
// header read as 0x04034b50.
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
// A 32-bit size or offset field holding this value is a placeholder; the real 64-bit value is then
// in the Zip64 extra block or the Zip64 end record.
constexpr uint32_t kNone32 = 0xFFFFFFFF;
// More entries than this are not taken apart: the mutator stays fast on entry-count bombs.
constexpr size_t kMaxModelEntries = 4096;
// Entry texts larger than this are mutated as bytes only.
constexpr size_t kMaxContent = 1 << 20;

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16);
}
uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
// Writes the low 16 bits, low byte first, and drops the rest: 0x12345 comes out as 45 23. Callers
// that must not lose bits clamp the value first.
void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
void Put64(std::string* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// The extra field without its Zip64 blocks (the writer makes its own); reads their values.
// offset (central records only) is the local header's offset, replaced when it is a placeholder.
std::string StripZip64(const std::string& extra, ZipEntry* entry, bool central, uint32_t usize32,
                       uint32_t csize32, uint64_t* offset) {
  std::string kept;
  size_t at = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  // Each block is a 2-byte id, a 2-byte length and that many bytes. A block that claims more than
  // is left ends the walk, and everything from it on is kept below as the tail.
  while (at + 4 <= extra.size()) {
    uint16_t id = Le16(p + at);
    size_t length = Le16(p + at + 2);
    if (at + 4 + length > extra.size()) break;
    if (id == kZip64ExtraId) {
      size_t field = at + 4;
      const size_t end = field + length;
      // A Zip64 block holds values only for the fields that are placeholders, in fixed order:
      // uncompressed size, compressed size, offset. With a placeholder uncompressed size, a
      // compressed size of 500 and a placeholder offset, the offset is the second value, 8 bytes
      // in. So field moves on only when a value is present, even for a local header, whose values
      // are not stored.
      if (usize32 == kNone32 && field + 8 <= end) {
        if (central) entry->uncompressed_size = Le64(p + field);
        field += 8;
      }
      if (csize32 == kNone32 && field + 8 <= end) {
        if (central) entry->compressed_size = Le64(p + field);
        field += 8;
      }
      if (offset != nullptr && *offset == kNone32 && field + 8 <= end) *offset = Le64(p + field);
    } else {
      kept.append(extra, at, 4 + length);
    }
    at += 4 + length;
  }
  if (at < extra.size()) kept.append(extra, at, std::string::npos);  // a damaged tail stays
  return kept;
}

// The string is grown to max_size before the call because the mutation works in place, then cut to
// the length returned. Empty input gets one random byte first, and max_size is raised to the
// current size if it was smaller, so no input is cut before it is mutated.
std::string MutateBytes(std::string bytes, size_t max_size, std::minstd_rand& rng) {
  if (bytes.empty()) bytes.push_back(static_cast<char>(rng()));
  const size_t size = bytes.size();
  max_size = std::max(max_size, size);
  bytes.resize(max_size);
  size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&bytes[0]), size, max_size);
  bytes.resize(std::min(n, max_size));
  return bytes;
}

// Each three bytes become four characters, with '=' standing for missing bytes: the single byte
// 0x4D gives "TQ==". A 20-byte SHA-1 digest gives 28 characters, the last one '='.
std::string Base64(const uint8_t* data, size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < length) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// Returns an empty string when hashing fails; MutateText takes that as a sign to make up another
// digest.
std::string Sha1Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return Base64(digest, length);
}

// N is deduced from the array, so the index stays within it. The result refers into the array, so
// a caller with a local array must copy the value before returning, as InterestingSize does by
// returning by value.
template <typename T, size_t N>
const T& Pick(const T (&items)[N], std::minstd_rand& rng) {
  return items[rng() % N];
}

// Exact names of signature files and the Android manifest stand beside near misses: other case, a
// backslash, a trailing or leading slash, a subdirectory, an empty stem, an empty name.
const char* const kNames[] = {
    "META-INF/MANIFEST.MF",
    "META-INF/CERT.SF",
    "META-INF/CERT.RSA",
    "META-INF/CERT.DSA",
    "META-INF/CERT.EC",
    "AndroidManifest.xml",
    "META-INF/",
    "META-INF\\MANIFEST.MF",
    "meta-inf/manifest.mf",
    "classes.dex",
    "META-INF/A.rsa",
    "META-INF/x.SF",
    "",
    "META-INF/.RSA",
    "androidmanifest.XML",
    "META-INF/sub/CERT.RSA",
    "res/raw/a.bin",
    "META-INFO/CERT.RSA",
    "/AndroidManifest.xml",
    "META-INF/MANIFEST.MF/",
};

// Attribute names a manifest or signature file uses for digests, mixed with odd forms such as a
// bare "-Digest" or the suffix twice.
const char* const kDigestKeys[] = {
    "SHA1-Digest",
    "SHA-256-Digest",
    "SHA1-Digest-Manifest",
    "MD5-Digest",
    "-Digest",
    "sha1-digest",
    "SHA1-Digest-Manifest-Main-Attributes",
    "X-Digest-Digest",
    "SHA-512-Digest",
};

// An empty line ends a section in a manifest, and a line starting with a space continues the one
// before, so the last two entries can split a section or extend a line wherever they land.
const char* const kHeaderLines[] = {
    "Manifest-Version: 1.0\r\n",
    "Signature-Version: 1.0\r\n",
    "Created-By: 1.0 (Android)\r\n",
    "Built-By: fuzz\r\n",
    "X-Android-APK-Signed: 2\r\n",
    "Name: \r\n",
    "\r\n",
    " \r\n",
};

// Matches without regard to case, and ".sf" files in any directory: "META-INF/x.SF" is text,
// "META-INF/CERT.RSA" is not, and neither is a bare ".sf". The cast to unsigned char is needed
// because tolower is undefined for negative values.
bool IsTextName(const std::string& name) {
  std::string lowered = name;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "meta-inf/manifest.mf" ||
         (lowered.size() > 3 && lowered.compare(lowered.size() - 3, 3, ".sf") == 0);
}

// Each line keeps its '\n', so Join(Lines(text)) gives back the same text: "a\r\nb" becomes
// "a\r\n" and "b". A last line without a line end is kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// One change to a manifest or signature-file text.
std::string MutateText(const std::string& text, const ZipModel& model, std::minstd_rand& rng) {
  std::vector<std::string> lines = Lines(text);
  // The insert position may be one past the last line, so new lines can also go at the end. Empty
  // text must be handled apart, and the cases that pick an existing line check for it too.
  const size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
  switch (rng() % 10) {
    case 0: {  // a section naming an entry with its true digest, or another
      std::string digest;
      std::string name = "x";
      if (!model.entries.empty()) {
        const ZipEntry& named = model.entries[rng() % model.entries.size()];
        name = named.name;
        std::string content;
        // The digest is taken over the unpacked content. When the entry cannot be unpacked, digest
        // stays empty and a SHA-1 of a random number takes its place below, as it also does one
        // time in four for readable entries.
        if (EntryContent(named, kMaxContent, &content)) digest = Sha1Base64(content);
      }
      if (digest.empty() || rng() % 4 == 0) digest = Sha1Base64(std::to_string(rng()));
      // The value is a SHA-1 digest whatever key is picked, so key and digest length may disagree.
      // The section goes in as one element though it holds three lines; Join does not mind.
      std::string section =
          "Name: " + name + "\r\n" + Pick(kDigestKeys, rng) + ": " + digest + "\r\n\r\n";
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), section);
      break;
    }
    case 1:
      if (!lines.empty()) lines.erase(lines.begin() + static_cast<ptrdiff_t>(rng() % lines.size()));
      break;
    case 2:
      if (!lines.empty()) {
        std::string copy = lines[rng() % lines.size()];
        // Usually one to four copies, but one time in eight up to 512. The line is copied by value
        // beforehand because inserting moves the elements of the vector.
        size_t times = 1 + rng() % (rng() % 8 == 0 ? 512 : 4);
        for (size_t i = 0; i < times; ++i) {
          lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), copy);
        }
      }
      break;
    case 3: {  // a digest line whose marker lies across the 255-byte pieces lines are read in
      // The marker starts at offset pad + 1, so between 241 and 270. For pad 246 to 253 its nine
      // characters "-Digest: " span offset 255; smaller and larger values put it wholly before or
      // after.
      size_t pad = 240 + rng() % 30;
      std::string line =
          "X" + std::string(pad, 'a') + "-Digest: " + Sha1Base64(std::to_string(rng())) + "\r\n";
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), line);
      break;
    }
    case 4: {  // line ends
      std::string joined = Join(lines);
      std::string out;
      const int how = static_cast<int>(rng() % 3);
      for (size_t i = 0; i < joined.size(); ++i) {
        char c = joined[i];
        // Every '\r' is dropped first, so "\r\n" and "\n" both reach the next test as one line end
        // and the whole text comes out with a single style: "\n", "\r\n" or a lone "\r".
        if (c == '\r') continue;
        if (c == '\n') {
          out += how == 0 ? "\n" : how == 1 ? "\r\n" : "\r";
        } else {
          out.push_back(c);
        }
      }
      return out;
    }
    case 5:  // a continuation line
      if (!lines.empty()) {
        std::string& line = lines[rng() % lines.size()];
        // The break may fall anywhere in the line, even within the key: cutting "Name: abc" at 7
        // gives "Name: a\r\n bc", which a manifest reader joins again.
        line.insert(rng() % (line.size() + 1), "\r\n ");
      }
      break;
    case 6:
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), Pick(kHeaderLines, rng));
      break;
    case 7:  // another digest key on an existing line
      if (!lines.empty()) {
        std::string& line = lines[rng() % lines.size()];
        size_t colon = line.find(':');
        // Only the part before the colon changes, so the old value now stands under another key. A
        // line without a colon is left as it is.
        if (colon != std::string::npos) line.replace(0, colon, Pick(kDigestKeys, rng));
      }
      break;
    case 8:
      if (lines.size() > 1) std::swap(lines[rng() % lines.size()], lines[rng() % lines.size()]);
      break;
    default:
      return MutateBytes(Join(lines), text.size() * 2 + 64, rng);
  }
  return Join(lines);
}

// Gives sizes next to the present one and at the edges of signed and unsigned 32-bit and 64-bit
// numbers. The arithmetic wraps: for now = 0, now - 1 is the largest 64-bit value.
uint64_t InterestingSize(uint64_t now, std::minstd_rand& rng) {
  const uint64_t values[] = {0,
                             1,
                             now - 1,
                             now + 1,
                             now * 2,
                             0xFFFFFFFF,
                             0xFFFFFFFE,
                             0x7FFFFFFF,
                             0x80000000,
                             uint64_t{256} << 20,
                             (uint64_t{256} << 20) + 1,
                             uint64_t{1} << 30,
                             uint64_t{1} << 32,
                             0xFFFFFFFFFFFFFFFF,
                             rng()};
  return Pick(values, rng);
}

void MutateExtra(std::string* extra, std::minstd_rand& rng) {
  switch (rng() % 5) {
    case 0: {  // a Zip64 block of one to three values
      std::string block;
      // The length counts only the values, not the 4-byte block header: two fields give a length
      // of 16 and a block of 20 bytes.
      size_t fields = 1 + rng() % 3;
      Put16(&block, kZip64ExtraId);
      Put16(&block, static_cast<uint32_t>(fields * 8));
      for (size_t i = 0; i < fields; ++i) Put64(&block, InterestingSize(rng(), rng));
      *extra += block;
      break;
    }
    case 1: {  // a block of another kind, its length sometimes past the end
      std::string block;
      Put16(&block, rng() % 4 == 0 ? 0xd935 : rng() & 0xffff);  // 0xd935: zipalign's block
      size_t length = rng() % 16;
      // One time in four the declared length is 1 to 64 more than the bytes that follow: 5 bytes
      // may be declared as 6 to 69. As the block is appended last, it then runs past the end of
      // the extra field.
      Put16(&block, static_cast<uint32_t>(rng() % 4 == 0 ? length + 1 + rng() % 64 : length));
      block.append(length, static_cast<char>(rng()));
      *extra += block;
      break;
    }
    case 2:
      // Cuts to a strictly shorter length, possibly zero. The empty case is taken apart because
      // the modulo would divide by zero.
      extra->resize(extra->empty() ? 0 : rng() % extra->size());
      break;
    case 3:
      *extra = MutateBytes(*extra, extra->size() + 32, rng);
      break;
    default:
      extra->clear();
  }
}

// Changes one property of an entry. The entry must belong to the model, whose entry list must not
// be empty, since a name may be borrowed from a random entry. Most cases change a field without
// touching the others, so records and data may come to disagree.
void MutateEntry(ZipModel* model, ZipEntry* entry, size_t max_size, std::minstd_rand& rng) {
  switch (rng() % 11) {
    case 0: {
      switch (rng() % 5) {
        case 0:
          entry->name = Pick(kNames, rng);
          break;
        case 1:
          entry->name = MutateBytes(entry->name, entry->name.size() + 16, rng);
          break;
        case 2:
          for (char& c : entry->name) {
            if (rng() % 2)
              c = static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                                        ? std::tolower(static_cast<unsigned char>(c))
                                        : std::toupper(static_cast<unsigned char>(c)));
          }
          break;
        case 3:
          entry->name = model->entries[rng() % model->entries.size()].name;
          break;
        default:  // past the 256 bytes a name is read with
          // The full name is 253 to 292 bytes long: 9 for the directory, 240 to 279 for the filler
          // and 4 for the extension. Lengths on both sides of 256 occur.
          entry->name = "META-INF/" + std::string(240 + rng() % 40, 'n') + ".RSA";
      }
      break;
    }
    case 1:
      entry->compressed_size = InterestingSize(entry->compressed_size, rng);
      // A size above 32 bits survives writing only in Zip64 form. Half the time the model is
      // switched to it; otherwise, unless it was already Zip64, WriteZip keeps the low 32 bits, so
      // 1 << 32 is written as 0.
      if (entry->compressed_size > kNone32 && rng() % 2) model->zip64 = true;
      break;
    case 2:
      entry->uncompressed_size = InterestingSize(entry->uncompressed_size, rng);
      if (entry->uncompressed_size > kNone32 && rng() % 2) model->zip64 = true;
      break;
    case 3:
      switch (rng() % 4) {
        case 0:
          entry->crc ^= 1u << (rng() % 32);
          break;
        case 1:
          entry->crc = static_cast<uint32_t>(rng());
          break;
        case 2:
          entry->crc = 0;
          break;
        default: {
          std::string content;
          // The one case that makes the checksum fit the content again; the others set it without
          // looking at the data.
          if (EntryContent(*entry, kMaxContent, &content)) {
            entry->crc =
                static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                            static_cast<uInt>(content.size())));
          }
        }
      }
      break;
    case 4: {
      const uint16_t methods[] = {0, 8, 1, 9, 12, 14, 93, 99, 0xffff};
      std::string content;
      // Half the time the data follows the method, so that the other method is really read.
      if (rng() % 2 && EntryContent(*entry, kMaxContent, &content)) {
        // Unpacks and repacks the content, turning deflated into stored and stored into deflated
        // with matching sizes and checksum. The other branch changes only the method number and
        // leaves the bytes alone.
        SetEntryContent(entry, content, entry->method == 8 ? 0 : 8);
      } else {
        entry->method = Pick(methods, rng);
      }
      break;
    }
    case 5: {
      const unsigned bits[] = {0, 3, 11};  // enciphered, data descriptor, UTF-8 name
      const unsigned bit = rng() % 4 == 0 ? static_cast<unsigned>(rng() % 16) : Pick(bits, rng);
      // Toggles the bit, so a flag that was already set is cleared.
      entry->flags ^= static_cast<uint16_t>(1u << bit);
      break;
    }
    case 6: {
      // 0 changes the local header's extra field, 1 the central record's, 2 both. Each is mutated
      // separately, so the two copies can differ.
      const int which = static_cast<int>(rng() % 3);
      if (which != 1) MutateExtra(&entry->local_extra, rng);
      if (which != 0) MutateExtra(&entry->central_extra, rng);
      break;
    }
    case 7:
    case 8: {  // the content itself, as text where it is one
      std::string content;
      // Data that will not unpack, for instance under an unsupported method or after earlier
      // damage, is changed as raw bytes, and the recorded sizes and checksum stay as they were.
      if (!EntryContent(*entry, kMaxContent, &content)) {
        entry->data = MutateBytes(entry->data, entry->data.size() + 64, rng);
        break;
      }
      std::string changed =
          IsTextName(entry->name) && rng() % 4 != 0
              ? MutateText(content, *model, rng)
              : MutateBytes(content, std::min(max_size, content.size() * 2 + 64), rng);
      // Repacking renews sizes and checksum, so a reader that checks them gets as far as the
      // changed content.
      SetEntryContent(entry, changed, entry->method == 0 || entry->method == 8 ? entry->method : 8);
      break;
    }
    case 9:  // the stored bytes, whatever the records say
      // Sizes and checksum are not updated: if 100 bytes grow to 120, the records still say 100
      // and the rest lies between this entry's data and the next header.
      entry->data = MutateBytes(entry->data, entry->data.size() + 64, rng);
      break;
    default:
      entry->comment = MutateBytes(entry->comment, entry->comment.size() + 16, rng);
  }
}

void MutateModel(ZipModel* model, size_t max_size, std::minstd_rand& rng) {
  const unsigned choice = rng() % 16;
  // An empty model must take this branch, because the index below is taken modulo the number of
  // entries. Deletion in an earlier round can leave it empty, as can an archive without readable
  // records.
  if (model->entries.empty() || choice == 0) {  // a new entry
    ZipEntry entry;
    entry.name = Pick(kNames, rng);
    std::string content = IsTextName(entry.name)
                              ? MutateText("Manifest-Version: 1.0\r\n\r\n", *model, rng)
                              : std::string(rng() % 64, static_cast<char>(rng()));
    SetEntryContent(&entry, content, rng() % 2 ? 8 : 0);
    auto at = model->entries.begin() +
              static_cast<ptrdiff_t>(model->entries.empty() ? 0 : rng() % model->entries.size());
    model->entries.insert(at, entry);
    return;
  }
  const size_t index = rng() % model->entries.size();
  switch (choice) {
    case 1:
      model->entries.push_back(model->entries[index]);
      // The copy goes to the end and then trades places with a random entry, so either of two
      // entries with the same name can come first.
      std::swap(model->entries.back(), model->entries[rng() % model->entries.size()]);
      return;
    case 2:
      model->entries.erase(model->entries.begin() + static_cast<ptrdiff_t>(index));
      return;
    case 3:
      std::swap(model->entries[index], model->entries[rng() % model->entries.size()]);
      return;
    case 4:
      switch (rng() % 4) {
        case 0:
          model->zip64 = !model->zip64;
          break;
        case 1:
          // Gives -2 to 2, which WriteZip adds to the number of entries it declares, while the
          // records themselves are all written.
          model->count_delta = static_cast<int32_t>(rng() % 5) - 2;
          break;
        case 2:
          model->comment = MutateBytes(model->comment, model->comment.size() + 32, rng);
          break;
        default:
          model->before_directory =
              MutateBytes(model->before_directory, model->before_directory.size() + 64, rng);
      }
      return;
    default: {
      // Most of the time the entries that matter: the manifest, the signature files and blocks.
      size_t target = index;
      // Half the time the choice is narrowed to entries under "META-INF/" or "meta-inf/", in just
      // these two spellings. If there are none, the index drawn earlier stands.
      if (rng() % 2) {
        std::vector<size_t> meta;
        for (size_t i = 0; i < model->entries.size(); ++i) {
          const std::string& name = model->entries[i].name;
          if (name.size() >= 9 &&
              (name.compare(0, 9, "META-INF/") == 0 || name.compare(0, 9, "meta-inf/") == 0)) {
            meta.push_back(i);
          }
        }
        if (!meta.empty()) target = meta[rng() % meta.size()];
      }
      MutateEntry(model, &model->entries[target], max_size, rng);
    }
  }
}

}  // namespace

// Reads leniently: damaged sizes are clamped and bad records skipped or cut off, and only a
// missing end record makes it fail. An archive with no readable entries still returns true. The
// caller passes a fresh model, as entries are appended to it.
bool ParseZip(const uint8_t* data, size_t size, ZipModel* model) {
  if (size < 22) return false;
  size_t end = size;  // position of the end record
  // The end record has 22 fixed bytes and a comment of at most 65535, so the search need go no
  // further back. For 100000 bytes it stops at 34443.
  const size_t lowest = size - 22 > 0xFFFF ? size - 22 - 0xFFFF : 0;
  // The record whose comment reaches the end exactly; else the last one (a comment may hold
  // signatures of its own).
  for (size_t i = size - 22 + 1; i-- > lowest;) {
    if (Le32(data + i) != kEndSignature) continue;
    // The search runs backwards, so the first hit is the last signature in the file. It is kept
    // only until a record turns up whose comment ends exactly at the end of the file.
    if (end == size) end = i;
    if (i + 22 + Le16(data + i + 20) == size) {
      end = i;
      break;
    }
  }
  if (end == size) return false;
  uint64_t count = Le16(data + end + 10);
  uint64_t directory = Le32(data + end + 16);
  const size_t comment_length = std::min<size_t>(Le16(data + end + 20), size - end - 22);
  model->comment.assign(reinterpret_cast<const char*>(data + end + 22), comment_length);
  // The Zip64 locator is 20 bytes long and must stand directly before the end record; its offset
  // field at byte 8 says where the Zip64 end record starts. That record must fit with its 56 bytes
  // before its fields are read.
  if (end >= 20 && Le32(data + end - 20) == kZip64LocatorSignature) {
    uint64_t record = Le64(data + end - 20 + 8);
    if (size >= 56 && record <= size - 56 && Le32(data + record) == kZip64EndSignature) {
      count = Le64(data + record + 32);
      directory = Le64(data + record + 48);
      model->zip64 = true;
    }
  }
  (void)count;
  uint64_t data_end = 0;
  size_t at = directory < size ? static_cast<size_t>(directory) : size;
  // The walk goes by signatures and not by the declared count, so a wrong count does not hide
  // entries. A directory offset past the end was clamped to size, which means no records at all.
  while (at + 46 <= size && Le32(data + at) == kCentralSignature &&
         model->entries.size() < kMaxModelEntries) {
    const uint8_t* c = data + at;
    ZipEntry e;
    e.version_made = Le16(c + 4);
    e.version_needed = Le16(c + 6);
    e.flags = Le16(c + 8);
    e.method = Le16(c + 10);
    e.time = Le16(c + 12);
    e.date = Le16(c + 14);
    e.crc = Le32(c + 16);
    const uint32_t csize32 = Le32(c + 20);
    const uint32_t usize32 = Le32(c + 24);
    e.compressed_size = csize32;
    e.uncompressed_size = usize32;
    const size_t name_length = Le16(c + 28);
    const size_t extra_length = Le16(c + 30);
    const size_t entry_comment_length = Le16(c + 32);
    e.internal_attributes = Le16(c + 36);
    e.external_attributes = Le32(c + 38);
    uint64_t local = Le32(c + 42);
    // A record whose name, extra field and comment run past the end stops the walk, and the
    // entries read so far are kept.
    if (at + 46 + name_length + extra_length + entry_comment_length > size) break;
    const char* text = reinterpret_cast<const char*>(c + 46);
    e.name.assign(text, name_length);
    e.central_extra = StripZip64(std::string(text + name_length, extra_length), &e, true, usize32,
                                 csize32, &local);
    e.comment.assign(text + name_length + extra_length, entry_comment_length);
    at += 46 + name_length + extra_length + entry_comment_length;
    // Testing local <= size first keeps the subtraction from wrapping. An entry whose local header
    // is not found stays in the model with its central fields and no data.
    if (local <= size && size - local >= 30 && Le32(data + local) == kLocalSignature) {
      const size_t local_name = Le16(data + local + 26);
      const size_t local_extra = Le16(data + local + 28);
      const uint64_t start = local + 30 + local_name + local_extra;
      if (start <= size) {
        e.local_extra = StripZip64(
            std::string(reinterpret_cast<const char*>(data + local + 30 + local_name), local_extra),
            &e, false, usize32, csize32, nullptr);
        // The length comes from the central record, cut at the end of the file. compressed_size
        // itself keeps its declared value, so a size that lies is written out again as it was.
        const uint64_t length = std::min<uint64_t>(e.compressed_size, size - start);
        e.data.assign(reinterpret_cast<const char*>(data + start), static_cast<size_t>(length));
        data_end = std::max(data_end, start + length);
      }
    }
    model->entries.push_back(std::move(e));
  }
  // Bytes between the furthest entry data and the directory are kept, which is where an APK
  // Signing Block lies: data ending at 1000 and a directory at 5096 leave 4096 bytes. Gaps over 1
  // MiB are dropped, and gaps between entries are not kept at all.
  if (directory <= size && data_end < directory && directory - data_end <= kMaxContent) {
    model->before_directory.assign(reinterpret_cast<const char*>(data + data_end),
                                   static_cast<size_t>(directory - data_end));
  }
  return true;
}

// Lays out local headers with their data, then before_directory, the central directory and the end
// records. Offsets are taken from the output as it grows, so they fit after entries were added,
// dropped or resized, while sizes, checksums and flags are written as the model has them, true or
// not.
std::string WriteZip(const ZipModel& model) {
  std::string out;
  std::vector<uint64_t> offsets;
  auto zip64_extra = [](const ZipEntry& e, const uint64_t* offset) {
    std::string block;
    Put16(&block, kZip64ExtraId);
    // The length is 24 with an offset and 16 without, as a local header has no offset to give. The
    // order of the values is the one StripZip64 reads.
    Put16(&block, offset != nullptr ? 24 : 16);
    Put64(&block, e.uncompressed_size);
    Put64(&block, e.compressed_size);
    if (offset != nullptr) Put64(&block, *offset);
    return block;
  };
  auto size32 = [&model](uint64_t v) { return model.zip64 ? kNone32 : static_cast<uint32_t>(v); };
  // The fields a local header and a central-directory record share, in the same order.
  auto put_shared_fields = [&out, &size32](const ZipEntry& e, const std::string& extra) {
    Put16(&out, e.version_needed);
    Put16(&out, e.flags);
    Put16(&out, e.method);
    Put16(&out, e.time);
    Put16(&out, e.date);
    Put32(&out, e.crc);
    Put32(&out, size32(e.compressed_size));
    Put32(&out, size32(e.uncompressed_size));
    // The length fields and the appends below use the same limit of 65535. If only one were
    // capped, a longer name or extra field would shift all that follows it.
    Put16(&out, static_cast<uint32_t>(std::min<size_t>(e.name.size(), 0xffff)));
    Put16(&out, static_cast<uint32_t>(std::min<size_t>(extra.size(), 0xffff)));
  };
  for (const ZipEntry& e : model.entries) {
    offsets.push_back(out.size());
    // The new Zip64 block goes in front, so that a damaged tail kept by StripZip64 stays last and
    // cannot swallow it.
    const std::string extra = model.zip64 ? zip64_extra(e, nullptr) + e.local_extra : e.local_extra;
    Put32(&out, kLocalSignature);
    put_shared_fields(e, extra);
    out.append(e.name, 0, 0xffff);
    out.append(extra, 0, 0xffff);
    out += e.data;
  }
  out += model.before_directory;
  const uint64_t directory = out.size();
  for (size_t i = 0; i < model.entries.size(); ++i) {
    const ZipEntry& e = model.entries[i];
    const std::string extra =
        model.zip64 ? zip64_extra(e, &offsets[i]) + e.central_extra : e.central_extra;
    Put32(&out, kCentralSignature);
    Put16(&out, e.version_made);
    put_shared_fields(e, extra);
    Put16(&out, static_cast<uint32_t>(std::min<size_t>(e.comment.size(), 0xffff)));
    Put16(&out, 0);
    Put16(&out, e.internal_attributes);
    Put32(&out, e.external_attributes);
    Put32(&out, size32(offsets[i]));
    out.append(e.name, 0, 0xffff);
    out.append(extra, 0, 0xffff);
    out.append(e.comment, 0, 0xffff);
  }
  const uint64_t directory_size = out.size() - directory;
  // Held at zero or more: one entry with a delta of -2 declares 0, not a huge unsigned number.
  const int64_t count =
      std::max<int64_t>(0, static_cast<int64_t>(model.entries.size()) + model.count_delta);
  if (model.zip64) {
    const uint64_t record = out.size();
    Put32(&out, kZip64EndSignature);
    // Counts the bytes of this record after the length field itself: 2 + 2 + 4 + 4 and four 8-byte
    // values make 44.
    Put64(&out, 44);
    Put16(&out, 45);
    Put16(&out, 45);
    Put32(&out, 0);
    Put32(&out, 0);
    Put64(&out, static_cast<uint64_t>(count));
    Put64(&out, static_cast<uint64_t>(count));
    Put64(&out, directory_size);
    Put64(&out, directory);
    Put32(&out, kZip64LocatorSignature);
    Put32(&out, 0);
    Put64(&out, record);
    Put32(&out, 1);
  }
  // In Zip64 form the 16-bit count is a placeholder and the real one stands in the record above.
  // Otherwise it is capped, so 70000 entries are declared as 65535.
  const uint32_t count16 =
      model.zip64 ? 0xffff : static_cast<uint32_t>(std::min<int64_t>(count, 0xffff));
  Put32(&out, kEndSignature);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, count16);
  Put16(&out, count16);
  Put32(&out, model.zip64 ? kNone32 : static_cast<uint32_t>(directory_size));
  Put32(&out, model.zip64 ? kNone32 : static_cast<uint32_t>(directory));
  Put16(&out, static_cast<uint32_t>(std::min<size_t>(model.comment.size(), 0xffff)));
  out.append(model.comment, 0, 0xffff);
  return out;
}

// Unpacks by the declared method, stored or deflated, and ignores the recorded sizes and checksum.
// It returns true only for complete content; after false, content may hold part of the text and
// must not be used.
bool EntryContent(const ZipEntry& entry, size_t limit, std::string* content) {
  if (entry.method == 0) {
    if (entry.data.size() > limit) return false;
    *content = entry.data;
    return true;
  }
  if (entry.method != 8) return false;
  z_stream z{};
  // The negative window size selects raw deflate data, which is how zip stores it, without a zlib
  // header.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  content->assign(std::min<size_t>(limit, entry.data.size() * 8 + 1024), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
  z.avail_in = static_cast<uInt>(entry.data.size());
  int r = Z_OK;
  while (r == Z_OK) {
    // The buffer starts at eight times the packed size plus 1024 and doubles when full, never
    // beyond limit: 100 packed bytes start with 1824, then 3648. A stream that fills limit without
    // having ended leaves r at Z_OK and so counts as a failure. Input that breaks off ends the
    // loop too, because inflate reports that it can make no progress.
    if (z.total_out == content->size()) {
      if (content->size() >= limit) break;
      content->resize(std::min(limit, content->size() * 2));
    }
    z.next_out = reinterpret_cast<Bytef*>(&(*content)[z.total_out]);
    z.avail_out = static_cast<uInt>(content->size() - z.total_out);
    r = inflate(&z, Z_NO_FLUSH);
  }
  content->resize(z.total_out);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

// Keeps method, flags, checksum, both sizes and data in step with the new content. Any method but
// 8 stores the bytes unpacked under the given number.
void SetEntryContent(ZipEntry* entry, const std::string& content, uint16_t method) {
  entry->method = method;
  entry->crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  entry->uncompressed_size = content.size();
  entry->flags &= static_cast<uint16_t>(~1u);  // not enciphered
  if (method != 8) {
    entry->data = content;
  } else {
    z_stream z{};
    entry->data.clear();
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) ==
        Z_OK) {
      // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete
      // the stream. Should compression fail all the same, the entry becomes a stored one, so that
      // method and data still agree.
      entry->data.resize(deflateBound(&z, static_cast<uLong>(content.size())));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
      z.avail_in = static_cast<uInt>(content.size());
      z.next_out = reinterpret_cast<Bytef*>(&entry->data[0]);
      z.avail_out = static_cast<uInt>(entry->data.size());
      if (deflate(&z, Z_FINISH) == Z_STREAM_END) {
        entry->data.resize(z.total_out);
      } else {
        entry->method = 0;
        entry->data = content;
      }
      deflateEnd(&z);
    } else {
      entry->method = 0;
      entry->data = content;
    }
  }
  entry->compressed_size = entry->data.size();
}

size_t MutateApk(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  // The environment is read once per process; setting the variable later has no effect here.
  static const bool plain = std::getenv("NIMBIX_FUZZ_PLAIN_MUTATOR") != nullptr;
  std::minstd_rand rng(seed);
  ZipModel model;
  // A share of byte-level changes keeps what only they find (the records' own layout).
  if (plain || rng() % 8 == 0 || !ParseZip(data, size, &model)) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < rounds; ++i) MutateModel(&model, max_size, rng);
  const std::string out = WriteZip(model);
  // data has not been touched up to this point, so when the rebuilt archive is too large, the byte
  // mutation starts from the original input.
  if (out.empty() || out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

// Returns 0 when no crossing was made: with plain mutation requested, an input that does not
// parse, a second archive without entries, or a result over max_out_size. out is written only on
// success.
size_t CrossOverApks(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                     uint8_t* out, size_t max_out_size, unsigned seed) {
  std::minstd_rand rng(seed);
  ZipModel first;
  ZipModel second;
  if (std::getenv("NIMBIX_FUZZ_PLAIN_MUTATOR") != nullptr || !ParseZip(data1, size1, &first) ||
      !ParseZip(data2, size2, &second) || second.entries.empty()) {
    return 0;
  }
  // Entries of the second archive join or replace those of the first: one APK's signature
  // files beside another's manifest.
  const size_t moved = 1 + rng() % second.entries.size();
  for (size_t i = 0; i < moved; ++i) {
    const ZipEntry& entry = second.entries[rng() % second.entries.size()];
    if (!first.entries.empty() && rng() % 2) {
      first.entries[rng() % first.entries.size()] = entry;
    } else {
      first.entries.insert(
          first.entries.begin() + static_cast<ptrdiff_t>(rng() % (first.entries.size() + 1)),
          entry);
    }
  }
  const std::string written = WriteZip(first);
  if (written.size() > max_out_size) return 0;
  std::memcpy(out, written.data(), written.size());
  return written.size();
}

}  // namespace nimbix::fuzz
