/*
 * Bends one exchange to a scripted fault by editing what the service holds at that moment. The
 * functions run in the order of an exchange: assigned keys, Response message, sealed packet bytes,
 * HTTP reply. They keep no state of their own, and a fault member left at its default changes
 * nothing.
 */
#include "faults/fault_apply.h"

#include <sodium.h>

#include "vproto/key_exchange.h"

namespace nimbix::cloud {

namespace mi = mobile::info;

namespace {

// Where the CRC field sits in a sealed reply: behind the version-6 reply's status and flag
// bytes, behind the version-11 header's key identifier.
constexpr size_t kV6ReplyCrcAt = 4;
constexpr size_t kV11CrcAt = 6;

// Leaves out one required field, the way a faulty service would: in the first body record when
// there is one, otherwise the header's error code.
void DropRequiredField(mi::Response* response) {
  // The size is checked first because index 0 of an empty repeated field is out of bounds.
  if (response->has_cloud_query_body() && response->cloud_query_body().app_infos_size() > 0) {
    response->mutable_cloud_query_body()->mutable_app_infos(0)->clear_upload_flag();
  } else if (response->has_cloud_query_body() &&
             response->cloud_query_body().vesk_infos_size() > 0) {
    response->mutable_cloud_query_body()->mutable_vesk_infos(0)->clear_score();
  } else if (response->has_token_body() && response->token_body().app_infos_size() > 0) {
    response->mutable_token_body()->mutable_app_infos(0)->clear_chunk_index();
  } else if (response->has_upload_body()) {
    response->mutable_upload_body()->clear_result_code();
  } else {
    response->mutable_header()->clear_error_code();
  }
}

}  // namespace

void ApplyRequestFaults(const Fault& fault, KeyRegistry* registry) {
  if (fault.forget_keys) registry->ForgetAll();
}

void ApplyMessageFaults(const Fault& fault, mi::Response* response) {
  if (fault.error_code) response->mutable_header()->set_error_code(*fault.error_code);
  if (fault.chunk_index && response->has_token_body()) {
    for (auto& answer : *response->mutable_token_body()->mutable_app_infos())
      answer.set_chunk_index(*fault.chunk_index);
  }
  if (fault.no_body) {
    response->clear_cloud_query_body();
    response->clear_token_body();
    response->clear_upload_body();
  }
  // Runs after no_body has cleared the bodies, so with both set it is the header's error code that
  // goes, even one set above.
  if (fault.missing_field) DropRequiredField(response);
}

std::optional<uint8_t> ApplyStatusFault(const Fault& fault, int version, std::string* packet) {
  // Unset is negative because 0 is a status that a fault can ask for.
  if (fault.status_nibble < 0) return std::nullopt;
  uint8_t s = static_cast<uint8_t>(fault.status_nibble);
  // Byte 2 holds the status in both versions. Version 11 keeps its low four bits: nibble 3 on 0x01
  // gives 0x31, where version 6 gets 0x03.
  char& status = (*packet)[2];
  status =
      version == kV6Version ? static_cast<char>(s) : static_cast<char>((s << 4) | (status & 0x0F));
  return s;
}

void ApplyCrcFault(const Fault& fault, int version, std::string* packet) {
  if (!fault.bad_crc) return;
  char& crc = (*packet)[version == kV6Version ? kV6ReplyCrcAt : kV11CrcAt];
  // XOR with a non-zero constant changes the byte whatever it held.
  crc = static_cast<char>(crc ^ 0x5A);
}

void ApplyReplyFaults(const Fault& fault, std::string* body, int* http_status, int* delay_ms) {
  if (fault.garbage_bytes > 0) {
    body->resize(static_cast<size_t>(fault.garbage_bytes));
    randombytes_buf(body->data(), body->size());
  }
  // Comes after the random bytes, so an empty body wins when both are set.
  if (fault.empty_body) body->clear();
  if (fault.http_status) *http_status = fault.http_status;
  *delay_ms = fault.delay_ms;
}

}  // namespace nimbix::cloud
