// The service's secret keys and the key-wrap nonce, read from the key file.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace nimbix::cloud {

struct ServiceKeyPair {
  std::string secret_key;  // 32 bytes, Curve25519
  std::string public_key;  // 32 bytes, derived from the secret key
};

struct ServiceKeys {
  // Slot 0 (queries) has two keys, slots 1 (uploads) and 2 one each; the 1-based index byte of
  // a key-exchange request selects within the slot's list.
  std::array<std::vector<ServiceKeyPair>, 3> slots;
  std::string nonce;  // the 24 bytes used for every key wrap
};

// Reads a key file; false with *error saying what is wrong.
bool LoadServiceKeys(const std::string& path, ServiceKeys* keys, std::string* error);

// Makes fresh keys and a fresh nonce and writes them as a new key file (owner-only, refusing to
// overwrite an existing file); false with *error set on failure.
bool GenerateServiceKeys(const std::string& path, ServiceKeys* keys, std::string* error);

// The values a build of the library is configured with to talk to a service using these keys:
// NIMBIX_SERVICE_PUBLIC_KEYS and NIMBIX_KEY_WRAP_NONCE.
std::string PublicKeysSetting(const ServiceKeys& keys);
std::string NonceSetting(const ServiceKeys& keys);

}  // namespace nimbix::cloud
