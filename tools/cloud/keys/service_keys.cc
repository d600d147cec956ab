/*
 * Reads and writes the key file, a text of name=value lines, and turns a key set into the settings
 * for a client build. Loading and generating walk the same entry table, which fixes the names in
 * the file and the place of each key in its slot. Both fill a local key set and hand it over only
 * at the end, so a failure leaves *keys unchanged.
 */
#include "keys/service_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "util/hex.h"

namespace nimbix::cloud {

namespace {

// Entry names of format 1 in file order: slot, key within the slot.
struct KeyEntry {
  // The stem of two file entries: "_secret" and "_public" are appended to it.
  const char* name;
  int slot;
};
// Keys of one slot are appended to its list in this order, and the key index of a request selects
// by position. Swapping the two slot 0 rows would therefore change which key each index means.
constexpr KeyEntry kKeyEntries[] = {
    {"slot0_key1", 0}, {"slot0_key2", 0}, {"slot1_key1", 1}, {"slot2_key1", 2}};

// Empty text fails too, which is how an entry absent from the file is caught: its lookup yields an
// empty string.
bool IsLowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// The secret must hold 32 bytes, since libsodium reads that many through the bare pointer;
// LoadServiceKeys() checks the size before it calls this.
std::string PublicOf(const std::string& secret) {
  unsigned char pk[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char*>(secret.data())) != 0)
    return {};
  return std::string(reinterpret_cast<const char*>(pk), sizeof pk);
}

}  // namespace

bool LoadServiceKeys(const std::string& path, ServiceKeys* keys, std::string* error) {
  if (sodium_init() < 0) {
    *error = "libsodium cannot start";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot be read";
    return false;
  }
  std::map<std::string, std::string> values;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line and later ones belong to the value. Spaces are kept, so
    // "format = 1" does not count as the entry "format".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(line_no) + " is not name=value";
      return false;
    }
    // emplace() keeps the earlier value and reports the clash, so a repeated name is an error and
    // neither value silently wins.
    if (!values.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
      *error = "line " + std::to_string(line_no) + " repeats " + line.substr(0, eq);
      return false;
    }
  }
  if (values["format"] != "1") {
    *error = "format=1 is missing (not a key file of this service?)";
    return false;
  }
  ServiceKeys out;
  for (const KeyEntry& e : kKeyEntries) {
    std::string name = e.name;
    std::string secret_hex = values[name + "_secret"];
    std::string public_hex = values[name + "_public"];
    ServiceKeyPair pair;
    if (!IsLowerHex(secret_hex) || !HexDecode(secret_hex, &pair.secret_key) ||
        pair.secret_key.size() != 32) {
      *error = name + "_secret must be 64 lowercase hex digits";
      return false;
    }
    pair.public_key = PublicOf(pair.secret_key);
    std::string listed;
    // The listed public key serves only as a cross-check; the pair keeps the one computed from the
    // secret.
    if (!HexDecode(public_hex, &listed) || listed != pair.public_key) {
      *error = name + "_public is missing or does not belong to " + name + "_secret";
      return false;
    }
    out.slots[static_cast<size_t>(e.slot)].push_back(pair);
  }
  const std::string& nonce = values["nonce"];
  if (nonce.size() != 24 || !IsLowerHex(nonce)) {
    *error = "nonce must be 24 lowercase hex characters";
    return false;
  }
  // The nonce bytes are the 24 characters themselves, as the library holds them.
  out.nonce = nonce;
  // The lookups above may have added empty entries to the map, but only under known names, so they
  // pass this check.
  for (const auto& [name, value] : values) {
    bool known = name == "format" || name == "nonce";
    for (const KeyEntry& e : kKeyEntries)
      known = known || name == std::string(e.name) + "_secret" ||
              name == std::string(e.name) + "_public";
    if (!known) {
      *error = "unknown entry " + name;
      return false;
    }
  }
  *keys = std::move(out);
  return true;
}

bool GenerateServiceKeys(const std::string& path, ServiceKeys* keys, std::string* error) {
  if (sodium_init() < 0) {
    *error = "libsodium cannot start";
    return false;
  }
  ServiceKeys out;
  std::string text =
      "# Nimbix service key set made by `nimbix-cloud keys generate`.\n"
      "# Secret keys of the service: keep this file private.\n"
      "format=1\n";
  for (const KeyEntry& e : kKeyEntries) {
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    if (crypto_box_keypair(pk, sk) != 0) {
      *error = "cannot make a key pair";
      return false;
    }
    ServiceKeyPair pair{std::string(reinterpret_cast<char*>(sk), sizeof sk),
                        std::string(reinterpret_cast<char*>(pk), sizeof pk)};
    // The strings in the pair keep their own copies. sodium_memzero() is used because a compiler
    // may drop a plain memset() of a buffer that is not read again.
    sodium_memzero(sk, sizeof sk);
    text += std::string(e.name) + "_public=" + HexLower(pair.public_key) + "\n";
    text += std::string(e.name) + "_secret=" + HexLower(pair.secret_key) + "\n";
    out.slots[static_cast<size_t>(e.slot)].push_back(std::move(pair));
  }
  // 12 random bytes become 24 hex characters, the length LoadServiceKeys() requires.
  unsigned char nonce[12];
  randombytes_buf(nonce, sizeof nonce);
  out.nonce = HexLower(std::string(reinterpret_cast<char*>(nonce), sizeof nonce));
  text += "nonce=" + out.nonce + "\n";

  // Owner-only, and never over an existing file (which may be somebody's only copy of a key set).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + path + " (it must not exist yet)";
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first in the condition so that the descriptor is closed even when the write
  // failed or was short.
  ok = ::close(fd) == 0 && ok;
  sodium_memzero(text.data(), text.size());
  // A partial file is removed; left in place, it would make O_EXCL refuse the next attempt at this
  // path.
  if (!ok) {
    ::unlink(path.c_str());
    *error = "cannot write " + path;
    return false;
  }
  *keys = std::move(out);
  return true;
}

// Joins the keys in slot order, then list order. The four keys of a full set give 4 * 64 hex
// digits and 3 semicolons, 259 characters.
std::string PublicKeysSetting(const ServiceKeys& keys) {
  std::string out;
  for (const auto& slot : keys.slots)
    for (const auto& pair : slot) out += (out.empty() ? "" : ";") + HexLower(pair.public_key);
  return out;
}

std::string NonceSetting(const ServiceKeys& keys) {
  return keys.nonce;
}

}  // namespace nimbix::cloud
