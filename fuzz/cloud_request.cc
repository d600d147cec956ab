// Fuzzes nimbix-cloud's request handling: raw packets on every endpoint, and messages sealed
// under a key the service has assigned, so that the envelope, the bodies, the multipart parts,
// the containers and the chunk packages behind the cipher are reached too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_service_state.h"
#include "handlers/cloud_service.h"
#include "wire/library_codec.h"

namespace {

using namespace nimbix::cloud;

// service points into base, which owns it; neither is freed, so both stay valid for every input.
struct State {
  fuzz::ServiceState* base;
  CloudService* service;
  WireKey key;
};

State* Init() {
  auto* s = new State;
  s->base = fuzz::MakeServiceState("nimbix-cloud-fuzz");
  s->service = s->base->service.get();
  AssignedKey assigned;
  // Without a key from the service's own registry no sealed input could be opened, so a failed
  // Assign ends the run.
  if (!s->service->key_registry().Assign(60, &assigned)) std::abort();
  s->key = WireKey{assigned.id, assigned.key, assigned.lifetime_minutes};
  return s;
}

// The fuzz entry point draws an index from 0 to 4, so a path added here also needs a wider range
// there.
const char* const kPaths[] = {kQueryPath, kTokenPath, kChunkUploadPath, kDirectUploadPath,
                              "/other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = Init();
  // The order of the draws below fixes how an input's bytes are read; changing it gives a saved
  // corpus another meaning.
  FuzzedDataProvider in(data, size);
  const std::string path = kPaths[in.ConsumeIntegralInRange<int>(0, 4)];
  const bool sealed = in.ConsumeBool();
  const bool multipart = in.ConsumeBool();
  const int files = in.ConsumeIntegralInRange<int>(0, 3);
  CloudRequest request;
  request.path = path;
  request.multipart = multipart;
  std::vector<HttpPart> file_parts;
  // File parts are drawn even when the request is not multipart; they are then dropped and the
  // remaining bytes become the body. Content that SealV11 fails on is sent unsealed.
  for (int i = 0; i < files; ++i) {
    std::string content = in.ConsumeRandomLengthString(2048);
    std::string container;
    if (sealed && SealV11(content, s->key, &container)) content = container;
    file_parts.push_back(
        {i == 0 ? "SuspiciousFiledata" : "SuspiciousFiledata" + std::to_string(i), "", content});
  }
  std::string packet = in.ConsumeRemainingBytesAsString();
  if (sealed) {
    std::string sealed_packet;
    if (SealV11(packet, s->key, &sealed_packet)) packet = sealed_packet;
  }
  if (multipart) {
    request.parts.push_back({"SuspiciousFileinfo", "", packet});
    request.parts.insert(request.parts.end(), file_parts.begin(), file_parts.end());
  } else {
    request.body = packet;
  }
  CloudReply reply = s->service->Handle(request);
  if (reply.http_status < 100 || reply.http_status > 599) std::abort();
  // A fault left in the plan would carry over to the next input.
  s->service->fault_plan().Clear();
  return 0;
}
