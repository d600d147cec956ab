// The query-item family of the C interface: each export checks its handle, converts text and
// forwards to CQueryItem.
#include <cstring>
#include <string>

#include "api/export_guard.h"
#include "api/handles.h"
#include "api/query_item.h"
#include "api/text_arguments.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"
#include "util/hex.h"
#include "util/host_block.h"

namespace nimbix {
namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1HexLength = 2 * kSha1Size;

// Whether a hexadecimal SHA-1 argument is usable: not null and at least 40 characters long
// (a resource id reads as empty text).
bool HasSha1Hex(const NimbixChar16* hex) {
  // A resource id is a small number in the place of a pointer, so it has to be ruled out before
  // the loop reads through it.
  if (hex == nullptr || platform::IsResourceIdText(hex)) return false;
  // The loop stops at the first terminator, so a shorter string is not read past its end. Only the
  // length is tested: 39 characters fail, 41 pass, and characters that are not digits are left to
  // DecodeSha1Hex.
  for (size_t i = 0; i < kSha1HexLength; ++i) {
    if (hex[i] == u'\0') return false;
  }
  return true;
}

// The first 40 characters as 20 bytes; decoding stops at the first pair with a character that
// is not a hexadecimal digit, and the bytes from there on stay 0.
std::string DecodeSha1Hex(const NimbixChar16* hex) {
  // HasSha1Hex must have accepted the text first, since up to 40 characters are read here with no
  // check for a terminator. Text starting "0aZZ" gives the byte 0x0a followed by 19 zero bytes.
  std::string bytes(kSha1Size, '\0');
  for (size_t i = 0; i < kSha1Size; ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) break;
    // For the pair "a9" this is 10 * 16 + 9 = 169, which is 0xa9.
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// The shared path of the text getters: the getter runs only on a non-null item, and the result is
// whatever CopyTextOut reports, or 0 if something throws.
template <typename Getter>
int32_t TextGetter(NimbixItemHandle item, NimbixChar16* buffer, int32_t count, int32_t* length,
                   Getter getter) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(
      0, [&] { return CopyTextOut(getter(*FromHandle(item)), buffer, count, length); });
}

// A new host block holding the UTF-16 form of a UTF-8 text from the service and a terminator
// (malformed bytes read as U+FFFD, as in the text getters); null when memory runs out.
NimbixChar16* NewHostText(const std::string& utf8) {
  std::u16string wide;
  if (!platform::Utf8ToUtf16Replacing(utf8, &wide)) return nullptr;
  // One extra unit is counted for the terminator: "abc" needs (3 + 1) * 2 = 8 bytes.
  const size_t bytes = (wide.size() + 1) * sizeof(NimbixChar16);
  uint8_t* block = AllocHostBlock(bytes);
  if (block == nullptr) return nullptr;
  // The copy below leaves out the terminator, so the zeroes written here supply it.
  std::memset(block, 0, bytes);
  std::memcpy(block, wide.data(), wide.size() * sizeof(NimbixChar16));
  return reinterpret_cast<NimbixChar16*>(block);
}

}  // namespace
}  // namespace nimbix

using nimbix::CQueryItem;
using nimbix::FromHandle;
using nimbix::Guarded;

extern "C" {

NimbixItemHandle CloudQueryCreateQueryItem(void) {
  return Guarded<NimbixItemHandle>(nullptr, [] { return nimbix::ToHandle(new CQueryItem()); });
}

int32_t CloudQueryDestroyQueryItem(NimbixItemHandle item) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    // The handle is the item's own address and is invalid from here on.
    delete FromHandle(item);
    return 1;
  });
}

int32_t CloudQuerySetItemQueryType(NimbixItemHandle item, int32_t value) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    FromHandle(item)->set_query_type(value);
    return 1;
  });
}

int32_t CloudQuerySetItemQueryFlag(NimbixItemHandle item, int32_t value) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    FromHandle(item)->set_query_flag(value);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoFilePathAndSize(NimbixItemHandle item, const NimbixChar16* path,
                                                 int32_t size_high, uint32_t size_low) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string utf8;
    // The path is converted before anything is stored, so text that cannot be converted fails the
    // call with the size unchanged as well.
    if (path != nullptr && !nimbix::TextArgumentToUtf8(path, &utf8)) return 0;
    if (path != nullptr) FromHandle(item)->set_file_path(std::move(utf8));
    // A negative size_high means "leave the size alone", just as a null path leaves the path
    // alone. A call with both changes nothing and still returns 1.
    if (size_high >= 0) FromHandle(item)->set_file_size(size_high, size_low);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoQueryFlags(NimbixItemHandle item, int32_t high, uint32_t low) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    // The two halves go to the same setter that CloudQuerySetItemFileInfoFilePathAndSize uses, so
    // the later of the two calls decides the size. Here a negative high half is passed on and does
    // not mean "skip".
    FromHandle(item)->set_file_size(high, low);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoScanType(NimbixItemHandle item, int32_t value) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    FromHandle(item)->set_scan_type(value);
    return 1;
  });
}

int32_t CloudQuerySetItemUseFileOrMem(NimbixItemHandle item, int32_t use_mem, const void* data,
                                      int32_t length) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    // The three values are handed over as given, null data or a negative length included; this
    // layer rejects only a null item.
    FromHandle(item)->set_memory_source(use_mem, data, length);
    return 1;
  });
}

int32_t CloudQuerySetItemCustomSha1WhenUseMemFile(NimbixItemHandle item, const uint8_t* sha1) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    FromHandle(item)->set_custom_sha1(sha1);
    return 1;
  });
}

int32_t CloudQuerySetItemCustomSha1AndCustomFingerPrint(NimbixItemHandle item, const uint8_t* sha1,
                                                        const uint8_t* finger_print,
                                                        int32_t finger_print_length) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    FromHandle(item)->set_custom_digests(sha1, finger_print, finger_print_length);
    return 1;
  });
}

// ---- APK part ----

int32_t CloudQuerySetItemFileInfoApkInfo(NimbixItemHandle item, const NimbixChar16* path) {
  if (item == nullptr) return 0;
  // A null path is a success that does nothing and creates no APK part. The file type and ext
  // string setters differ: they return 0 for null text.
  if (path == nullptr) return 1;
  return Guarded<int32_t>(0, [&] {
    std::string utf8;
    // Conversion comes before EnsureApkInfo, so text that cannot be converted does not leave a
    // new, empty part on the item.
    if (!nimbix::TextArgumentToUtf8(path, &utf8)) return 0;
    CQueryItem::ApkPart* part = FromHandle(item)->EnsureApkInfo();
    if (part == nullptr) return 0;
    part->set_file_path(std::move(utf8));
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoApkInfoID(NimbixItemHandle item, int32_t id) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    CQueryItem::ApkPart* part = FromHandle(item)->EnsureApkInfo();
    if (part == nullptr) return 0;
    part->set_id(id);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoApkInfoFileType(NimbixItemHandle item,
                                                 const NimbixChar16* file_type) {
  if (item == nullptr || file_type == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string utf8;
    if (!nimbix::TextArgumentToUtf8(file_type, &utf8)) return 0;
    CQueryItem::ApkPart* part = FromHandle(item)->EnsureApkInfo();
    if (part == nullptr) return 0;
    part->set_file_type(std::move(utf8));
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoApkInfoExtString(NimbixItemHandle item, const NimbixChar16* text) {
  if (item == nullptr || text == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string utf8;
    if (!nimbix::TextArgumentToUtf8(text, &utf8)) return 0;
    CQueryItem::ApkPart* part = FromHandle(item)->EnsureApkInfo();
    if (part == nullptr) return 0;
    part->set_ext_string(std::move(utf8));
    return 1;
  });
}

// ---- Telo part ----

int32_t CloudQuerySetItemFileInfoTeloInfo(NimbixItemHandle item, const NimbixChar16* path,
                                          int32_t size_high, uint32_t size_low,
                                          const NimbixChar16* sha1_hex, intptr_t reserved1,
                                          intptr_t reserved2) {
  // The two reserved arguments must be 0; any other value is refused before the item is touched.
  if (item == nullptr || reserved1 != 0 || reserved2 != 0) return 0;
  return Guarded<int32_t>(0, [&] {
    // Everything is converted before the part is touched, so a failure changes nothing.
    std::string utf8_path;
    if (path != nullptr && !nimbix::TextArgumentToUtf8(path, &utf8_path)) return 0;
    // A SHA-1 that is null or shorter than 40 characters counts as not given. It does not fail the
    // call, and the path and size are still applied.
    const bool has_sha1 = nimbix::HasSha1Hex(sha1_hex);
    const std::string sha1 = has_sha1 ? nimbix::DecodeSha1Hex(sha1_hex) : std::string();
    CQueryItem* query_item = FromHandle(item);
    // A part is created only when there is something to put in it. With nothing given, the call
    // returns 1 if the item already has a Telo part and 0 if it has none.
    if (path != nullptr || has_sha1 || size_high >= 0) query_item->EnsureTeloInfo();
    CQueryItem::TeloPart* part = query_item->telo_info();
    if (part == nullptr) return 0;
    // High 1 and low 5 give 4294967296 + 5 = 4294967301. A multiplication is well defined for a
    // negative high half too; that value is then ignored, since each use of size below first tests
    // size_high >= 0.
    const int64_t size = static_cast<int64_t>(size_high) * 0x100000000LL + size_low;
    // The SHA-1 the service reported is sent in the Telo part in place of one the host did not
    // give; a part pointed at another file (another path or size than it is sent with now)
    // must not carry the old file's.
    const std::string& sent_path =
        part->has_file_path() ? part->file_path() : query_item->file_path();
    // Until the part has its own size, the item's size stands in for it, as with the path above.
    const int64_t sent_size = part->has_file_size() ? part->file_size() : query_item->file_size();
    // This has to run before the setters below, because sent_path may refer to the very string
    // that set_file_path replaces. Suppose the part has no size and the item's is 10: passing high
    // 0 and low 12 clears the stored SHA-1, while passing 10 again with the same path keeps it.
    if ((path != nullptr && utf8_path != sent_path) || (size_high >= 0 && size != sent_size)) {
      query_item->mutable_file_sha1()->clear();
    }
    if (path != nullptr) part->set_file_path(std::move(utf8_path));
    // An argument that was not given leaves the part's earlier value in place, so a host can fill
    // the part over several calls.
    if (has_sha1) part->set_file_sha1(sha1);
    if (size_high >= 0) part->set_file_size(size);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoTeloInfoID(NimbixItemHandle item, int32_t id) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    CQueryItem::TeloPart* part = FromHandle(item)->EnsureTeloInfo();
    if (part == nullptr) return 0;
    part->set_id(id);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoTeloInfoExtString(NimbixItemHandle item,
                                                   const NimbixChar16* text) {
  if (item == nullptr || text == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string utf8;
    // The text is converted first here as well, so a failed conversion creates no Telo part.
    if (!nimbix::TextArgumentToUtf8(text, &utf8)) return 0;
    CQueryItem::TeloPart* part = FromHandle(item)->EnsureTeloInfo();
    if (part == nullptr) return 0;
    part->set_ext_string(std::move(utf8));
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoTeloInfoVeskBuf(NimbixItemHandle item, int32_t type,
                                                 const void* data, int32_t length,
                                                 const NimbixChar16* text) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    CQueryItem* query_item = FromHandle(item);
    // Only data or text brings a part into being. A call with just a type needs an existing Telo
    // part and returns 0 without one.
    if (data != nullptr || text != nullptr) query_item->EnsureTeloInfo();
    CQueryItem::TeloPart* part = query_item->telo_info();
    if (part == nullptr) return 0;
    if (data != nullptr) {
      // A zero or negative length stores an empty buffer. Cast directly to size_t, -1 would ask
      // for an enormous one.
      part->set_vesk_buf(static_cast<const char*>(data),
                         length > 0 ? static_cast<size_t>(length) : 0);
    }
    if (text != nullptr) {
      std::string utf8;
      // Unlike in the other text setters, a failed conversion does not end the call: data may
      // already be stored by now, and the type still has to be set to go with it.
      if (!nimbix::TextArgumentToUtf8(text, &utf8)) utf8.clear();  // stored as empty text
      part->set_vesk_buf_text(std::move(utf8));
    }
    // The type is written on each call that finds a part, even when data and text are both null.
    part->set_vesk_buf_type(type);
    return 1;
  });
}

int32_t CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(NimbixItemHandle item, int32_t reset_apk,
                                                          int32_t reset_telo) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    // A part that cannot be allocated fails the call and leaves both parts as they were.
    return FromHandle(item)->ResetParts(reset_apk != 0, reset_telo != 0) ? 1 : 0;
  });
}

// ---- Results ----

const char* CloudQueryGetItemFileNameAndSize(NimbixItemHandle item, int32_t* size_high,
                                             uint32_t* size_low) {
  if (item == nullptr) return nullptr;
  return Guarded<const char*>(nullptr, [&]() -> const char* {
    const CQueryItem* query_item = FromHandle(item);
    // Either half of the size may be left out by passing null.
    if (size_high != nullptr) *size_high = query_item->file_size_high();
    if (size_low != nullptr) *size_low = query_item->file_size_low();
    // This points into the item's own string, in UTF-8 where the other text getters give UTF-16.
    // The host must not free it, and it is good only until the path is set again or the item is
    // destroyed.
    return query_item->file_path().c_str();
  });
}

int32_t CloudQueryGetItemFileInfoTrojanName(NimbixItemHandle item, NimbixChar16* buffer,
                                            int32_t count, int32_t* length) {
  // The lambda spells out its reference return type; without it a copy of the string would be
  // returned for each call.
  return nimbix::TextGetter(
      item, buffer, count, length,
      [](const CQueryItem& i) -> const std::string& { return i.trojan_name(); });
}

int32_t CloudQueryGetItemFileInfoSoftClass(NimbixItemHandle item, NimbixChar16* buffer,
                                           int32_t count, int32_t* length) {
  return nimbix::TextGetter(
      item, buffer, count, length,
      [](const CQueryItem& i) -> const std::string& { return i.soft_class(); });
}

int32_t CloudQueryGetItemFileInfoExtInfo(NimbixItemHandle item, NimbixChar16* buffer, int32_t count,
                                         int32_t* length) {
  return nimbix::TextGetter(item, buffer, count, length,
                            [](const CQueryItem& i) -> const std::string& { return i.ext_info(); });
}

int32_t CloudQueryGetItemFileInfoDesc(NimbixItemHandle item, NimbixChar16* buffer, int32_t count,
                                      int32_t* length) {
  return nimbix::TextGetter(item, buffer, count, length,
                            [](const CQueryItem& i) -> const std::string& { return i.desc(); });
}

int32_t CloudQueryGetItemFileInfoNetLevel(NimbixItemHandle item, int32_t* level,
                                          int32_t* sub_level) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    // Each output is optional, and a call with both null still returns 1 for a valid item.
    if (level != nullptr) *level = FromHandle(item)->net_level();
    if (sub_level != nullptr) *sub_level = FromHandle(item)->net_sub_level();
    return 1;
  });
}

int32_t CloudQueryGetItemFileInfoCanDelete(NimbixItemHandle item) {
  // A null item reads as 0, so the host cannot tell it from an item whose own answer is 0.
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&] { return FromHandle(item)->can_delete(); });
}

int32_t CloudQueryGetItemFileInfoCanReplace(NimbixItemHandle item) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&] { return FromHandle(item)->can_replace(); });
}

int32_t CloudQueryGetItemFileInfoApkInfoDownID(NimbixItemHandle item) {
  // Failure is -1 here and in the Telo number getters below, which leaves 0 free to be a real
  // value.
  if (item == nullptr) return -1;
  return Guarded<int32_t>(-1, [&] { return FromHandle(item)->apk_result().id(); });
}

int32_t CloudQueryGetItemFileInfoApkInfoUploadFlag(NimbixItemHandle item) {
  if (item == nullptr) return 0;
  return Guarded<int32_t>(0, [&] { return FromHandle(item)->apk_result().upload_flag() ? 1 : 0; });
}

int32_t CloudQueryGetItemFileInfoTeloInfoDownID(NimbixItemHandle item) {
  if (item == nullptr) return -1;
  return Guarded<int32_t>(-1, [&] { return FromHandle(item)->telo_result().id(); });
}

int32_t CloudQueryGetItemFileInfoTeloInfoLevel(NimbixItemHandle item) {
  if (item == nullptr) return -1;
  return Guarded<int32_t>(-1, [&] { return FromHandle(item)->telo_result().level(); });
}

int32_t CloudQueryGetItemFileInfoTeloInfoScore(NimbixItemHandle item) {
  if (item == nullptr) return -1;
  return Guarded<int32_t>(-1, [&] { return FromHandle(item)->telo_result().score(); });
}

int32_t CloudQueryGetItemFileInfoTeloInfoDownProperty(NimbixItemHandle item, int32_t property,
                                                      void* out) {
  // The property decides what out must point to: an int32_t for 1, a NimbixChar16 pointer for 2 to
  // 5. A pointer is wider than an int32_t on 64-bit targets, so the host has to match the variable
  // to the property.
  if (item == nullptr || out == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    const CQueryItem::TeloResult& result = FromHandle(item)->telo_result();
    const std::string* text = nullptr;
    switch (property) {
      // The number is written without a presence test, so this property succeeds for any valid
      // item, while the text ones need their field to be set.
      case 1:
        *static_cast<int32_t*>(out) = result.sub_level();
        return 1;
      case 2:
        // The presence test separates a missing text from an empty one: missing returns 0, while
        // empty yields a block holding just the terminator.
        if (result.has_soft_class()) text = &result.soft_class();
        break;
      case 3:
        if (result.has_trojan_name()) text = &result.trojan_name();
        break;
      case 4:
        if (result.has_aux_str9()) text = &result.aux_str9();
        break;
      case 5:
        if (result.has_ext_info()) text = &result.ext_info();
        break;
      default:
        return 0;
    }
    // Nothing has been written through out at this point, so a missing text leaves the host's
    // variable as it was.
    if (text == nullptr) return 0;
    // The host owns this block and must release it. It comes from AllocHostBlock, like the
    // fingerprint blocks, so ApkFreeData is the export that fits.
    NimbixChar16* block = nimbix::NewHostText(*text);
    if (block == nullptr) return 0;
    *static_cast<NimbixChar16**>(out) = block;
    return 1;
  });
}

}  // extern "C"
