// Keeps the calling thread's OpenSSL error queue as it was found.
//
// The queue belongs to the host, which may share our libcrypto: parsing a hostile signature
// block or deciphering a reply with invalid padding pushes errors that the host would otherwise
// find on its next ERR_get_error. Whatever is pushed inside the scope is popped on the way out;
// entries that were there before stay.
//
// Header only: the util archive itself references nothing of OpenSSL; the folders that use the
// scope (vproto, mfsha1) link libcrypto already.
#pragma once

#include <openssl/err.h>

namespace nimbix {

class OpenSslErrorScope {
 public:
  OpenSslErrorScope() { ERR_set_mark(); }
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

}  // namespace nimbix
