// A service's query reply applied to a batch and read back through the item exports. The
// first byte gives the number of items (0 to 8), then two bytes per item: its request parts
// (bit 0 the APK part, bit 1 the Telo part, bits 2 to 7 the APK part's id) and the Telo
// part's id; the rest is the serialised Response. An item is changed only by records that
// carry one of its ids, every text getter keeps to its buffer, and nothing changes when the
// reply has no query body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/query_item_array.h"
#include "nimbix/nimbix.h"
#include "proto/envelope.h"
#include "query/response_application.h"

namespace {

using nimbix::CQueryItem;

void Check(bool condition) {
  if (!condition) std::abort();
}

using TextGetter = int32_t (*)(NimbixItemHandle, NimbixChar16*, int32_t, int32_t*);

// One text getter's value, checked against the text-out rule for several buffer sizes.
std::u16string ReadText(NimbixItemHandle item, TextGetter getter) {
  int32_t length = -7;
  Check(getter(item, nullptr, 0, &length) == 0);
  Check(length >= 0);
  std::vector<NimbixChar16> buffer(static_cast<size_t>(length) + 1, u'\x7f');
  int32_t copied = -7;
  Check(getter(item, buffer.data(), length + 1, &copied) == 1);
  Check(copied == length && buffer[static_cast<size_t>(length)] == 0);
  for (int32_t count : {0, 1, 2, 5}) {
    std::vector<NimbixChar16> small(8, u'\x7f');
    int32_t cut = -7;
    Check(getter(item, small.data(), count, &cut) == 1);
    if (count <= 0) {
      Check(cut == 0 && small[0] == u'\x7f');
    } else {
      Check(cut == std::min(length, count - 1) && small[static_cast<size_t>(cut)] == 0);
      Check(small[static_cast<size_t>(count)] == u'\x7f');  // nothing past the buffer
    }
  }
  return std::u16string(buffer.begin(), buffer.begin() + length);
}

// Everything a host can read of an item after a query, as one string.
std::string Outputs(NimbixItemHandle item) {
  std::string out;
  auto add = [&out](int64_t v) { out += std::to_string(v) + ","; };
  for (TextGetter getter :
       {&CloudQueryGetItemFileInfoTrojanName, &CloudQueryGetItemFileInfoSoftClass,
        &CloudQueryGetItemFileInfoExtInfo, &CloudQueryGetItemFileInfoDesc}) {
    std::u16string text = ReadText(item, getter);
    for (char16_t c : text) add(c);
    out += ";";
  }
  int32_t level = -7;
  int32_t sub_level = -7;
  Check(CloudQueryGetItemFileInfoNetLevel(item, &level, &sub_level) == 1);
  add(level);
  add(sub_level);
  add(CloudQueryGetItemFileInfoCanDelete(item));
  add(CloudQueryGetItemFileInfoCanReplace(item));
  add(CloudQueryGetItemFileInfoApkInfoDownID(item));
  add(CloudQueryGetItemFileInfoApkInfoUploadFlag(item));
  add(CloudQueryGetItemFileInfoTeloInfoDownID(item));
  add(CloudQueryGetItemFileInfoTeloInfoLevel(item));
  add(CloudQueryGetItemFileInfoTeloInfoScore(item));
  int32_t value = -7;
  if (CloudQueryGetItemFileInfoTeloInfoDownProperty(item, 1, &value) == 1) add(value);
  for (int32_t property = 2; property <= 6; ++property) {
    NimbixChar16* text = nullptr;
    if (CloudQueryGetItemFileInfoTeloInfoDownProperty(item, property, &text) == 1) {
      Check(property <= 5 && text != nullptr);
      for (const NimbixChar16* p = text; *p != 0; ++p) add(*p);
      ApkFreeData(text);
    }
    out += ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 9;
  if (size < 1 + 2 * count) return 0;
  nimbix::CQueryItemArray array;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t parts = data[1 + 2 * i];
    CQueryItem item;
    if (parts & 1) item.EnsureApkInfo()->set_id(parts >> 2);
    if (parts & 2) item.EnsureTeloInfo()->set_id(data[2 + 2 * i]);
    Check(array.Append(item));
  }
  std::vector<std::string> before;
  for (size_t i = 0; i < count; ++i) before.push_back(Outputs(nimbix::ToHandle(array.At(i))));

  const uint8_t* reply = data + 1 + 2 * count;
  const size_t reply_length = size - 1 - 2 * count;
  int32_t query_error = -77;
  const int applied = nimbix::ApplyQueryResponse(reply, reply_length, array, &query_error);
  Check(applied == -1 || applied == static_cast<int>(count));

  mobile::info::Response response;
  const bool decodes = reply_length > 0 &&
                       nimbix::DecodeEnvelope(&response, reply, static_cast<int32_t>(reply_length));
  Check(decodes ? query_error == response.header().error_code() : query_error == -77);
  Check((applied != -1) == (decodes && response.has_cloud_query_body()));
  for (size_t i = 0; i < count; ++i) {
    const CQueryItem& item = *array.At(i);
    const std::string after = Outputs(nimbix::ToHandle(array.At(i)));
    bool apk_match = false;
    bool telo_match = false;
    if (applied != -1) {
      const auto& body = response.cloud_query_body();
      for (const auto& a : body.app_infos()) {
        apk_match = apk_match || (item.apk_info() != nullptr && a.id() == item.apk_info()->id());
      }
      for (const auto& v : body.vesk_infos()) {
        telo_match =
            telo_match || (item.telo_info() != nullptr && v.id() == item.telo_info()->id());
      }
    }
    if (!apk_match && !telo_match) Check(after == before[i]);
    if (apk_match)
      Check(CloudQueryGetItemFileInfoApkInfoDownID(nimbix::ToHandle(array.At(i))) ==
            item.apk_info()->id());
    if (telo_match) {
      Check(CloudQueryGetItemFileInfoTeloInfoDownID(nimbix::ToHandle(array.At(i))) ==
            item.telo_info()->id());
    }
  }
  return 0;
}
