// Turning the envelope of an exchange into bytes and back. Shared by the query session and the
// upload family; the reference service uses the message forms for the opposite direction.
#pragma once

#include <cstdint>
#include <vector>

#include "proto/cloudquery.pb.h"

namespace nimbix {

// Serialises request into out, which then holds exactly the message bytes. Fails (false, out
// untouched) when the message is empty (size 0), too large for the runtime (2 GiB or more) or
// memory runs out. Required fields are not checked: request parts go out as they are. Never
// throws and never logs.
[[nodiscard]] bool EncodeEnvelope(const mobile::info::Request& request, std::vector<uint8_t>* out);

// Parses length bytes at data into response (cleared first). True only when the bytes parse
// and every required field of the envelope and of every nested record present is set; a null
// pointer or a length of 0 or less fails without parsing. Fields of unknown numbers are
// skipped. Never throws and never logs.
[[nodiscard]] bool DecodeEnvelope(mobile::info::Response* response, const void* data,
                                  int32_t length);

// Decodes a reply as the packet layer hands it over: the message bytes followed by one zero
// byte, which the layer appends so that a text reply reads as a C string. The last byte is
// dropped unread and the rest decoded as by DecodeEnvelope. False for an empty reply and for
// one whose message would reach 2 GiB. Never throws and never logs.
[[nodiscard]] bool DecodeReplyEnvelope(mobile::info::Response* response,
                                       const std::vector<uint8_t>& reply);

// The same two operations for any message of the schema (a service encodes Response and
// decodes Request).
[[nodiscard]] bool EncodeMessage(const google::protobuf::MessageLite& message,
                                 std::vector<uint8_t>* out);
[[nodiscard]] bool DecodeMessage(google::protobuf::MessageLite* message, const void* data,
                                 int32_t length);

}  // namespace nimbix
