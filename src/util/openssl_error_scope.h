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
  OpenSslErrorScope() : found_empty_(ERR_peek_error() == 0) { ERR_set_mark(); }
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;

  // Whether a call inside the scope failed for want of memory, which OpenSSL reports only on
  // the queue (the failed call's own result reads as damaged input), and empties the scope's
  // part of the queue. Entries are read oldest first, which takes them off; with the host's
  // entries below, only the newest entry can be read without losing one of them.
  bool OutOfMemory() {
    if (!found_empty_) return IsOutOfMemory(ERR_peek_last_error());
    bool found = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;) found = found || IsOutOfMemory(e);
    return found;
  }

 private:
  static bool IsOutOfMemory(unsigned long e) {
    return e != 0 && ERR_GET_REASON(e) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE);
  }

  bool found_empty_;
};

}  // namespace nimbix
