// The service's side of the two packet versions: opening a key-exchange request with a secret
// key, sealing its reply with a newly assigned key, and the refusal packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keys/service_keys.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {

struct OpenedExchange {
  int key_index = 0;      // 1-based index byte of the request
  std::string fresh_key;  // the client's fresh key, unwrapped
  std::string payload;    // the plain request message
};

// Opens a version-6 request with the endpoint's list of service keys. False with *why set for
// a malformed header, an index outside the list, a box that does not open, or a payload that
// does not decipher, expand or match its CRC.
bool OpenExchangeRequest(const std::string& packet, const std::vector<ServiceKeyPair>& slot_keys,
                         const std::string& nonce, OpenedExchange* out, std::string* why);

// The version-6 reply: the assigned key as a 16-byte prefix in front of the message, compressed
// and enciphered with the client's fresh key.
bool SealExchangeReply(const std::string& fresh_key, const WireKey& assigned,
                       const std::string& message, std::string* packet);

// A version-6 reply header with a non-zero status and nothing behind it.
std::string ExchangeRefusal(uint8_t status);
// A version-11 reply header with the status in the high flag nibble and nothing behind it
// (status 3 sends the client back to the key exchange).
std::string V11Refusal(uint8_t status, uint16_t key_id);

}  // namespace nimbix::cloud
