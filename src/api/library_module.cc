// The shared object's own translation unit. Every export lives in nimbix_core, which the
// shared library links whole; the version script (the module-definition file on Windows)
// keeps everything but the exports local.
#ifdef _WIN32
#include <openssl/crypto.h>

#include <cstdlib>

#include "platform/library_entry.h"

namespace {

void CleanUpCrypto() {
  OPENSSL_cleanup();
}

// OpenSSL must not register its own exit handler: that one lands in the process-wide table
// and would run after FreeLibrary has unmapped this DLL. Its clean-up goes to the DLL's own
// exit table instead, which the C runtime runs when the DLL is unloaded. Constructed before
// every other static object of the DLL, so the clean-up runs after their destructors.
struct CryptoLifetime {
  CryptoLifetime() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::atexit(&CleanUpCrypto);
    // The per-thread state of a thread that ends goes with it, as OpenSSL's own DLL does.
    nimbix::platform::SetThreadDetachHook(&OPENSSL_thread_stop);
  }
};

__attribute__((init_priority(101))) CryptoLifetime g_crypto_lifetime;

}  // namespace
#endif
