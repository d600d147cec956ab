// Applying a fault of the plan to one exchange, at each stage where it can shape the reply:
// before the request is handled, in the Response message, in the sealed packet and in the
// HTTP reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "faults/fault_plan.h"
#include "keys/key_registry.h"
#include "proto/cloudquery.pb.h"

namespace nimbix::cloud {

// Before the request is read: forgets every assigned key when the fault asks for it.
void ApplyRequestFaults(const Fault& fault, KeyRegistry* registry);

// The message: its error code, the token answers' chunk index, its bodies, a required field.
void ApplyMessageFaults(const Fault& fault, mobile::info::Response* response);

// The status a reply packet carries: the version-6 status byte, or the high flag nibble of a
// version-11 header. Returns the status written, if the fault sets one.
std::optional<uint8_t> ApplyStatusFault(const Fault& fault, int version, std::string* packet);
// Flips the CRC field of a sealed reply packet when the fault asks for it.
void ApplyCrcFault(const Fault& fault, int version, std::string* packet);

// The HTTP reply: random bytes or nothing instead of the packet, another status, a delay.
void ApplyReplyFaults(const Fault& fault, std::string* body, int* http_status, int* delay_ms);

}  // namespace nimbix::cloud
