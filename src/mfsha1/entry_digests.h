// The per-entry steps of the manifest SHA-1 pass: recognising META-INF entries, reading the
// digest lines of META-INF/MANIFEST.MF and hashing entries into the hex form of their SHA-1.
#pragma once

#include <string>

#include <openssl/bio.h>

#include "mfsha1/byte_string_list.h"
#include "mfsha1/minizip/zip_archive.h"

namespace nimbix {

// True when the first 9 characters are "META-INF/" or "META-INF\" (letters in any case).
bool IsMetaInfName(const std::string& name);

// Most strings one pass may gather into its digest list. A few kilobytes of deflated
// "-Digest: " lines could otherwise fill gigabytes of list; a real APK has one line per entry.
constexpr size_t kMaxDigestStrings = size_t{1} << 20;

// Appends the value of every "-Digest: " line piece of the manifest stream (read in 256-byte
// line pieces; the value runs to the piece's end, without its trailing CR/LF run) to digests.
// Returns the list's total number of strings afterwards; stops early once the list holds more
// than kMaxDigestStrings.
size_t ReadManifestDigests(BIO* stream, ByteStringList* digests);

// META-INF/MANIFEST.MF, the archive's current entry, read once in portions and never held
// whole: its digest values appended to digests as ReadManifestDigests would over the entry's
// stream, then the hex SHA-1 of all its bytes. False (the pass fails) when the entry is damaged
// or empty, when a read fails (the inflate budget spent included), when the list passes
// kMaxDigestStrings, and when the list is still empty after the manifest's values.
[[nodiscard]] bool ManifestEntryDigests(ZipArchive* archive, ByteStringList* digests);

// SHA-1 of the stream's bytes (read to its end in 1024-byte reads) as 40 lowercase hex digits.
// False, hex untouched, when a read fails.
[[nodiscard]] bool BioSha1Hex(BIO* stream, std::string* hex);

// Hashes the archive's current entry in 4096-byte pieces and checks its CRC-32. 0 with the hex
// SHA-1 stored; -1 (hex untouched) when the entry cannot be read intact.
[[nodiscard]] int EntrySha1Hex(ZipArchive* archive, std::string* hex);

}  // namespace nimbix
