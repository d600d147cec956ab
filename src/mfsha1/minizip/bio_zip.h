// The "zip method" BIO: a read-only OpenSSL stream over the current entry of an archive,
// for entries too large to load into one block.
#pragma once

#include <openssl/bio.h>

namespace nimbix {

// Method type number (a source/sink, the number OpenSSL gives its file BIO) and name.
constexpr int kBioZipType = 0x0402;
constexpr const char* kBioZipName = "zip method";
// ctrl that attaches the archive (a ZipArchive* as the pointer argument) whose current entry
// is open for reading; answers 1 for a non-null archive.
constexpr int kBioZipSetArchive = BIO_C_SET_FILE_PTR;  // 106

// The method, created once per process. Behaviour:
// - write/puts: -1.
// - read: the entry's inflated bytes; 0 at its end (which "end of data" then reports).
// - gets: one line piece of at most size - 1 bytes, ending after a CR or an LF (so CR LF comes
//   back as two pieces) and NUL-terminated; the count stored.
// - ctrl reset: closes and reopens the entry, so reading starts again at its first byte.
// - destroy: closes the archive's current entry; the archive itself stays open.
const BIO_METHOD* BIO_s_zip();

}  // namespace nimbix
