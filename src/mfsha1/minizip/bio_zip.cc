/*
 * Lets OpenSSL read the open entry of a zip archive as a BIO. Its callbacks are reached through a
 * method table built once; creating a BIO allocates its BioZipState, and a control call then
 * attaches the archive, without which reads fail. Line and raw reads share one read-ahead while
 * the archive holds the position behind it, so the archive must stay on this entry as long as the
 * BIO is in use.
 */
#include "mfsha1/minizip/bio_zip.h"

#include <cstring>

#include <openssl/crypto.h>

#include "mfsha1/minizip/zip_archive.h"

namespace nimbix {
namespace {

// Lines are read one byte at a time; a small read-ahead keeps that from costing one minizip
// call per byte. It is only an optimisation: every answer is as without it.
constexpr int kReadAhead = 4096;

// The bytes from ahead_pos up to ahead_len are inflated but not yet handed out; equal values mean
// an empty read-ahead. The zeroed block from ZipCreate is therefore a valid start.
struct BioZipState {
  ZipArchive* archive;
  int end_seen;
  int ahead_pos;
  int ahead_len;
  unsigned char ahead[kReadAhead];
};

BioZipState* StateOf(BIO* bio) {
  return static_cast<BioZipState*>(BIO_get_data(bio));
}

int ZipWrite(BIO*, const char*, int) {
  return -1;
}
int ZipPuts(BIO*, const char*) {
  return -1;
}

// May return fewer bytes than asked before the end: with 6 left in the read-ahead, a read of 100
// gives those 6 and the next call fetches more.
int ZipRead(BIO* bio, char* buffer, int n) {
  BioZipState* state = StateOf(bio);
  if (buffer == nullptr || n <= 0 || state == nullptr || state->archive == nullptr) return -1;
  if (state->ahead_pos < state->ahead_len) {
    int count = state->ahead_len - state->ahead_pos;
    if (count > n) count = n;
    std::memcpy(buffer, state->ahead + state->ahead_pos, static_cast<size_t>(count));
    state->ahead_pos += count;
    return count;
  }
  int rc;
  // The read-ahead is empty here, so a large read can bypass it with the byte order kept.
  if (n >= kReadAhead) {
    rc = ZipReadCurrentEntry(state->archive, buffer, static_cast<unsigned>(n));
  } else {
    rc = ZipReadCurrentEntry(state->archive, state->ahead, kReadAhead);
    if (rc > 0) {
      state->ahead_len = rc;
      state->ahead_pos = rc < n ? rc : n;
      std::memcpy(buffer, state->ahead, static_cast<size_t>(state->ahead_pos));
      rc = state->ahead_pos;
    }
  }
  // Set by the read that finds nothing, not by the one that delivers the last byte.
  if (rc == 0) state->end_seen = 1;
  return rc;
}

// With room enough, ab CR LF cd comes back as ab CR, then LF, then cd, then a count of 0. A size
// of 1 also gives 0, storing just the NUL.
int ZipGets(BIO* bio, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  int stored = 0;
  while (stored < size - 1) {
    char c;
    int rc = ZipRead(bio, &c, 1);
    if (rc < 0) return rc;
    if (rc == 0) break;
    buffer[stored++] = c;
    if (c == '\r' || c == '\n') break;
  }
  buffer[stored] = '\0';
  return stored;
}

long ZipCtrl(BIO* bio, int cmd, long num, void* ptr) {
  BioZipState* state = StateOf(bio);
  switch (cmd) {
    case BIO_CTRL_RESET: {
      if (state == nullptr || state->archive == nullptr) return 0;
      // Leftover read-ahead would otherwise come out before the reopened entry's first byte.
      state->ahead_pos = state->ahead_len = 0;
      state->end_seen = 0;
      if (ZipCloseCurrentEntry(state->archive) != UNZ_OK) return 0;
      return ZipOpenCurrentEntry(state->archive) == UNZ_OK ? 1 : 0;
    }
    case BIO_CTRL_EOF:
      return state == nullptr ? 0 : state->end_seen;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(num));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_FILE_PTR:
      if (state == nullptr) return 0;
      state->archive = static_cast<ZipArchive*>(ptr);
      return ptr != nullptr ? 1 : 0;
    default:
      return 0;
  }
}

int ZipCreate(BIO* bio) {
  auto* state = static_cast<BioZipState*>(OPENSSL_zalloc(sizeof(BioZipState)));
  if (state == nullptr) return 0;
  BIO_set_data(bio, state);
  // ZipDestroy releases the state on the strength of these two flags, and BIO_read refuses a BIO
  // not marked initialised.
  BIO_set_shutdown(bio, 1);
  BIO_set_init(bio, 1);
  return 1;
}

int ZipDestroy(BIO* bio) {
  BioZipState* state = StateOf(bio);
  if (BIO_get_shutdown(bio) && BIO_get_init(bio) && state != nullptr) {
    // Teardown: a failed close leaves nothing to undo.
    if (state->archive != nullptr) (void)ZipCloseCurrentEntry(state->archive);
    OPENSSL_free(state);
    BIO_set_data(bio, nullptr);
  }
  return 1;
}

BIO_METHOD* CreateMethod() {
  BIO_METHOD* method = BIO_meth_new(kBioZipType, kBioZipName);
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, ZipWrite);
  BIO_meth_set_read(method, ZipRead);
  BIO_meth_set_puts(method, ZipPuts);
  BIO_meth_set_gets(method, ZipGets);
  BIO_meth_set_ctrl(method, ZipCtrl);
  BIO_meth_set_create(method, ZipCreate);
  BIO_meth_set_destroy(method, ZipDestroy);
  return method;
}

}  // namespace

const BIO_METHOD* BIO_s_zip() {
  // Process-wide and never freed: BIOs may be created from any thread at any time.
  static BIO_METHOD* const method = CreateMethod();
  return method;
}

}  // namespace nimbix
