#include "proto/envelope.h"

#include <google/protobuf/message_lite.h>

#include <climits>
#include <exception>
#include <new>

namespace nimbix {

// The runtime logs to stderr when a full parse meets a missing required field, and when asked
// to serialise 2 GiB or more; its log handler is process-wide and may belong to the host, so
// it is left alone. Instead only the quiet calls are used: the partial parse followed by
// IsInitialized() (the same check, without the log) and the partial serialiser after our own
// size check.

bool EncodeMessage(const google::protobuf::MessageLite& message, std::vector<uint8_t>* out) {
  if (out == nullptr) return false;
  try {
    const size_t size = message.ByteSizeLong();
    if (size == 0 || size > static_cast<size_t>(INT_MAX)) return false;
    std::vector<uint8_t> bytes(size);  // zeroed; throws rather than coming up short
    if (!message.SerializePartialToArray(bytes.data(), static_cast<int>(size))) return false;
    out->swap(bytes);
    return true;
  } catch (...) {  // out of memory, or a fatal check of the runtime
    return false;
  }
}

bool DecodeMessage(google::protobuf::MessageLite* message, const void* data, int32_t length) {
  if (message == nullptr || data == nullptr || length <= 0) return false;
  try {
    return message->ParsePartialFromArray(data, length) && message->IsInitialized();
  } catch (...) {
    return false;
  }
}

bool EncodeEnvelope(const mobile::info::Request& request, std::vector<uint8_t>* out) {
  return EncodeMessage(request, out);
}

bool DecodeEnvelope(mobile::info::Response* response, const void* data, int32_t length) {
  return DecodeMessage(response, data, length);
}

bool DecodeReplyEnvelope(mobile::info::Response* response, const std::vector<uint8_t>& reply) {
  if (reply.empty() || reply.size() - 1 > static_cast<size_t>(INT32_MAX)) return false;
  return DecodeEnvelope(response, reply.data(), static_cast<int32_t>(reply.size() - 1));
}

namespace {

// The message defaults are built while the library loads, before host threads can race to
// build them; the runtime would otherwise build the text default of RequestHeader.language
// lazily, on first use, on whichever thread comes first.
[[maybe_unused]] const bool kMessageDefaultsBuilt = [] {
  (void)mobile::info::RequestHeader::default_instance().language();
  return true;
}();

}  // namespace

}  // namespace nimbix
