// The query-item exports: setters and their rules, result getters, down properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "api/handles.h"
#include "api/query_item.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"
#include "support/utf16_exports.h"
#include "util/host_block.h"

namespace nimbix {
namespace {

// An item the test owns, seen both as a handle and as the object behind it.
class Item {
 public:
  Item() : handle_(CloudQueryCreateQueryItem()) {}
  ~Item() { CloudQueryDestroyQueryItem(handle_); }
  // The destructor destroys the handle, so a second Item holding the same one would destroy it
  // twice.
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  NimbixItemHandle handle() const { return handle_; }
  CQueryItem* operator->() const { return FromHandle(handle_); }

 private:
  NimbixItemHandle handle_;
};

// 0xD800 opens a surrogate pair, but 'b' cannot close it, so the text has no valid UTF-8 form and
// a strict conversion fails. The array is spelled out by hand and therefore needs its own
// terminating 0.
constexpr char16_t kLoneSurrogate[] = {u'a', 0xD800, u'b', 0};
// A small integer in place of a pointer, the way Windows passes resource ids. Nothing may read
// through it; the setter has to recognise the value itself and take it as empty text.
const char16_t* const kResourceId = reinterpret_cast<const char16_t*>(uintptr_t{0x1234});

// Repeats a 40-digit pattern and cuts it to n digits, mixing both letter cases. Hex(39) lacks the
// last digit of a SHA-1, and Hex(41) has one extra '0' after a complete one.
std::u16string Hex(size_t n) {
  const std::u16string digits = u"0123456789abcdefABCDEF0123456789abcdefAB";
  std::u16string text;
  while (text.size() < n) text += digits;
  return text.substr(0, n);
}

// Takes ints so that values above 0x7F can be listed without narrowing errors, and builds the
// string byte by byte so that zero bytes are kept.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Returns all 16 units, including those after the terminator. Any '#' that is left marks a unit
// the export did not write, so callers can check for writes past the end. The count must not
// exceed 16, the real size of the buffer.
std::u16string TrojanName(const Item& item, int32_t count, int32_t* length, int32_t* result) {
  char16_t buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  *result = CloudQueryGetItemFileInfoTrojanName(item.handle(), buffer, count, length);
  return std::u16string(buffer, 16);
}

TEST(QueryItem, AFreshItemHoldsTheInitialValues) {
  Item item;
  ASSERT_NE(item.handle(), nullptr);
  // The outputs start at 7, a value no fresh item reports, so an export that returned 1 without
  // writing would be noticed.
  int32_t level = 7, sub_level = 7, high = 7;
  uint32_t low = 7;
  EXPECT_EQ(CloudQueryGetItemFileInfoNetLevel(item.handle(), &level, &sub_level), 1);
  EXPECT_EQ(level, -1);
  EXPECT_EQ(sub_level, 0);
  EXPECT_STREQ(CloudQueryGetItemFileNameAndSize(item.handle(), &high, &low), "");
  EXPECT_EQ(high, 0);
  EXPECT_EQ(low, 0u);
  using Getter = int32_t (*)(NimbixItemHandle, NimbixChar16*, int32_t, int32_t*);
  const Getter getters[] = {&CloudQueryGetItemFileInfoTrojanName,
                            &CloudQueryGetItemFileInfoSoftClass, &CloudQueryGetItemFileInfoExtInfo,
                            &CloudQueryGetItemFileInfoDesc};
  for (Getter getter : getters) {
    int32_t length = 7;
    // The result 0 comes from the null buffer, not from the empty text. The length is still
    // written, so 7 must turn into 0.
    EXPECT_EQ(getter(item.handle(), nullptr, 0, &length), 0);
    EXPECT_EQ(length, 0);
  }
  // A live item without results reads 0 for its ids, level and score. The same getters for the
  // ids, the Telo level and the score answer -1 for a null item, so the two cases can be told
  // apart.
  EXPECT_EQ(CloudQueryGetItemFileInfoApkInfoDownID(item.handle()), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoApkInfoUploadFlag(item.handle()), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownID(item.handle()), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoLevel(item.handle()), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoScore(item.handle()), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoCanDelete(item.handle()), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoCanReplace(item.handle()), 0);
  // Parts stay null until a setter creates them, so code that reads a part must check for null
  // first.
  EXPECT_EQ(item->apk_info(), nullptr);
  EXPECT_EQ(item->telo_info(), nullptr);
  EXPECT_EQ(item->query_type(), 0);
  EXPECT_EQ(item->query_flag(), 0);
  EXPECT_EQ(item->use_mem(), 0);
  EXPECT_EQ(item->mem_data(), nullptr);
  EXPECT_EQ(item->custom_sha1(), nullptr);
  EXPECT_EQ(item->custom_finger_print(), nullptr);
  EXPECT_EQ(item->file_sha1(), "");
}

TEST(QueryItem, ANullItemGetsTheFailureResultOfEveryExport) {
  const NimbixItemHandle none = nullptr;
  char16_t buffer[8] = {};
  // The outputs are shared by the calls in the table and checked once at the end: if any getter
  // wrote to them before noticing the null item, 5 would be gone.
  int32_t out = 5;
  uint32_t out_low = 5;
  void* property = nullptr;
  const char16_t text[] = u"x";
  struct Case {
    const char* name;
    // intptr_t is wide enough for both the int32_t results and the one pointer result, so every
    // export fits in the same table.
    std::function<intptr_t()> call;
    intptr_t expected;
  };
  const Case cases[] = {
      {"Destroy", [&] { return CloudQueryDestroyQueryItem(none); }, 0},
      {"QueryType", [&] { return CloudQuerySetItemQueryType(none, 1); }, 0},
      {"QueryFlag", [&] { return CloudQuerySetItemQueryFlag(none, 1); }, 0},
      {"PathAndSize", [&] { return CloudQuerySetItemFileInfoFilePathAndSize(none, text, 1, 1); },
       0},
      {"QueryFlags", [&] { return CloudQuerySetItemFileInfoQueryFlags(none, 1, 1); }, 0},
      {"ScanType", [&] { return CloudQuerySetItemFileInfoScanType(none, 1); }, 0},
      {"UseFileOrMem", [&] { return CloudQuerySetItemUseFileOrMem(none, 1, text, 1); }, 0},
      {"CustomSha1", [&] { return CloudQuerySetItemCustomSha1WhenUseMemFile(none, nullptr); }, 0},
      {"CustomDigests",
       [&] { return CloudQuerySetItemCustomSha1AndCustomFingerPrint(none, nullptr, nullptr, 0); },
       0},
      {"ApkInfo", [&] { return CloudQuerySetItemFileInfoApkInfo(none, text); }, 0},
      {"ApkInfoID", [&] { return CloudQuerySetItemFileInfoApkInfoID(none, 1); }, 0},
      {"ApkFileType", [&] { return CloudQuerySetItemFileInfoApkInfoFileType(none, text); }, 0},
      {"ApkExtString", [&] { return CloudQuerySetItemFileInfoApkInfoExtString(none, text); }, 0},
      {"TeloInfo",
       [&] { return CloudQuerySetItemFileInfoTeloInfo(none, text, 0, 0, nullptr, 0, 0); }, 0},
      {"TeloInfoID", [&] { return CloudQuerySetItemFileInfoTeloInfoID(none, 1); }, 0},
      {"TeloExtString", [&] { return CloudQuerySetItemFileInfoTeloInfoExtString(none, text); }, 0},
      {"VeskBuf", [&] { return CloudQuerySetItemFileInfoTeloInfoVeskBuf(none, 1, text, 1, text); },
       0},
      {"Realloc", [&] { return CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(none, 1, 1); }, 0},
      {"FileName",
       [&] {
         // This getter returns a text pointer; the cast turns its null into the 0 that the table
         // expects.
         return reinterpret_cast<intptr_t>(CloudQueryGetItemFileNameAndSize(none, &out, &out_low));
       },
       0},
      {"TrojanName", [&] { return CloudQueryGetItemFileInfoTrojanName(none, buffer, 8, &out); }, 0},
      {"SoftClass", [&] { return CloudQueryGetItemFileInfoSoftClass(none, buffer, 8, &out); }, 0},
      {"ExtInfo", [&] { return CloudQueryGetItemFileInfoExtInfo(none, buffer, 8, &out); }, 0},
      {"Desc", [&] { return CloudQueryGetItemFileInfoDesc(none, buffer, 8, &out); }, 0},
      {"NetLevel", [&] { return CloudQueryGetItemFileInfoNetLevel(none, &out, &out); }, 0},
      {"CanDelete", [&] { return CloudQueryGetItemFileInfoCanDelete(none); }, 0},
      {"CanReplace", [&] { return CloudQueryGetItemFileInfoCanReplace(none); }, 0},
      {"ApkDownID", [&] { return CloudQueryGetItemFileInfoApkInfoDownID(none); }, -1},
      {"UploadFlag", [&] { return CloudQueryGetItemFileInfoApkInfoUploadFlag(none); }, 0},
      {"TeloDownID", [&] { return CloudQueryGetItemFileInfoTeloInfoDownID(none); }, -1},
      {"TeloLevel", [&] { return CloudQueryGetItemFileInfoTeloInfoLevel(none); }, -1},
      {"TeloScore", [&] { return CloudQueryGetItemFileInfoTeloInfoScore(none); }, -1},
      {"DownProperty",
       [&] { return CloudQueryGetItemFileInfoTeloInfoDownProperty(none, 2, &property); }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  EXPECT_EQ(out, 5);
  EXPECT_EQ(out_low, 5u);
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(property, nullptr);
}

// A null path leaves the path alone, and a negative high half leaves both size halves alone. In
// the "nothing" case, high -1 with low 5 therefore still reads 1 and 2 afterwards, and the call
// counts as a success.
TEST(QueryItem, PathAndSizeHalves) {
  struct Case {
    const char* name;
    const char16_t* path;
    int32_t high;
    uint32_t low;
    int32_t result;
    const char* path_after;
    int32_t high_after;
    uint32_t low_after;
  };
  const Case cases[] = {
      {"nothing", nullptr, -1, 5, 1, "old", 1, 2},
      {"path only", u"/d/new.apk", -1, 5, 1, "/d/new.apk", 1, 2},
      {"size only", nullptr, 0, 9, 1, "old", 0, 9},
      {"both", u"\u00E9.apk", 3, 0xFFFFFFFFu, 1, "\xC3\xA9.apk", 3, 0xFFFFFFFFu},
      {"unconvertible path changes nothing", kLoneSurrogate, 4, 4, 0, "old", 1, 2},
      {"resource id reads as empty text", kResourceId, -1, 0, 1, "", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    // Every case starts from path "old" and size halves 1 and 2, so a value that was kept can be
    // told from one that was reset to 0.
    ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item.handle(), u"old", 1, 2), 1);
    // The path has to be converted before the size is stored. With the lone surrogate and 4, 4 the
    // call returns 0 and the halves stay 1 and 2; storing the size first would leave the item half
    // changed.
    EXPECT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item.handle(), c.path, c.high, c.low),
              c.result);
    int32_t high = 0;
    uint32_t low = 0;
    EXPECT_STREQ(CloudQueryGetItemFileNameAndSize(item.handle(), &high, &low), c.path_after);
    EXPECT_EQ(high, c.high_after);
    EXPECT_EQ(low, c.low_after);
  }
}

TEST(QueryItem, QueryFlagsWriteTheSizeHalvesWithoutASignTest) {
  Item item;
  ASSERT_EQ(CloudQuerySetItemFileInfoQueryFlags(item.handle(), 1, 2), 1);
  int32_t high = 0;
  uint32_t low = 0;
  CloudQueryGetItemFileNameAndSize(item.handle(), &high, &low);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(low, 2u);
  // The high half counts units of 2^32, so halves 1 and 2 make 4294967298.
  EXPECT_EQ(item->file_size(), (int64_t{1} << 32) + 2);
  // Here -1 is stored, where the path-and-size setter would take it as "leave the size alone". The
  // low half is added as an unsigned number: -4294967296 + 4294967294 gives -2.
  ASSERT_EQ(CloudQuerySetItemFileInfoQueryFlags(item.handle(), -1, 0xFFFFFFFEu), 1);
  EXPECT_EQ(item->file_size_high(), -1);
  EXPECT_EQ(item->file_size(), -2);
  // The null out pointers are skipped.
  EXPECT_NE(CloudQueryGetItemFileNameAndSize(item.handle(), nullptr, nullptr), nullptr);
}

TEST(QueryItem, PlainFieldsAndBorrowedPointers) {
  Item item;
  const uint8_t sha1[20] = {1};
  const uint8_t finger_print[32] = {2};
  const char data[] = "bytes";
  EXPECT_EQ(CloudQuerySetItemQueryType(item.handle(), 3), 1);
  EXPECT_EQ(CloudQuerySetItemQueryFlag(item.handle(), -2), 1);
  EXPECT_EQ(CloudQuerySetItemFileInfoScanType(item.handle(), 4), 1);
  // The item keeps the address and does not copy the bytes, as the pointer comparison below shows.
  // The host must keep the block alive for as long as the item may read it.
  EXPECT_EQ(CloudQuerySetItemUseFileOrMem(item.handle(), 1, data, 5), 1);
  EXPECT_EQ(item->query_type(), 3);
  EXPECT_EQ(item->query_flag(), int64_t{-2});
  EXPECT_EQ(item->scan_type(), 4);
  EXPECT_EQ(item->use_mem(), 1);
  EXPECT_EQ(item->mem_data(), reinterpret_cast<const uint8_t*>(data));
  EXPECT_EQ(item->mem_length(), 5);
  // This setter stores one digest and leaves the fingerprint as it was, here still null.
  EXPECT_EQ(CloudQuerySetItemCustomSha1WhenUseMemFile(item.handle(), sha1), 1);
  EXPECT_EQ(item->custom_sha1(), sha1);
  EXPECT_EQ(item->custom_finger_print(), nullptr);
  // This setter replaces both digests together, so the null SHA-1 clears the one lent just before
  // rather than keeping it.
  EXPECT_EQ(
      CloudQuerySetItemCustomSha1AndCustomFingerPrint(item.handle(), nullptr, finger_print, 32), 1);
  EXPECT_EQ(item->custom_sha1(), nullptr);
  EXPECT_EQ(item->custom_finger_print(), finger_print);
  EXPECT_EQ(item->custom_finger_print_length(), 32);
  // None of the setters above belongs to a part, and none may create one as a side effect.
  EXPECT_EQ(item->apk_info(), nullptr);
  EXPECT_EQ(item->telo_info(), nullptr);
}

TEST(QueryItem, ApkPartSetters) {
  Item item;
  // A null path is accepted as nothing to do and returns 1, while a null file type or extension
  // string is refused with 0.
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfo(item.handle(), nullptr), 1);
  EXPECT_EQ(item->apk_info(), nullptr);  // a null path creates nothing
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item.handle(), nullptr), 0);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoExtString(item.handle(), nullptr), 0);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfo(item.handle(), kLoneSurrogate), 0);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item.handle(), kLoneSurrogate), 0);
  EXPECT_EQ(item->apk_info(), nullptr);  // failed conversions create nothing either

  // The id setter has no text that could fail to convert, so it creates the part at once. The
  // three text setters after it must fill this same part.
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoID(item.handle(), 77), 1);
  ASSERT_NE(item->apk_info(), nullptr);
  EXPECT_EQ(item->apk_info()->id(), 77);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfo(item.handle(), u"/a.apk"), 1);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item.handle(), u"APK"), 1);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoExtString(item.handle(), u"\u4E2D"), 1);
  EXPECT_EQ(item->apk_info()->file_path(), "/a.apk");
  EXPECT_EQ(item->apk_info()->file_type(), "APK");
  EXPECT_EQ(item->apk_info()->ext_string(), "\xE4\xB8\xAD");
  // The conversion fails before the field is touched, so the earlier text survives instead of
  // being emptied.
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoExtString(item.handle(), kLoneSurrogate), 0);
  EXPECT_EQ(item->apk_info()->ext_string(), "\xE4\xB8\xAD");
  EXPECT_EQ(item->telo_info(), nullptr);
}

// The part is created once there is something to store. Without a part beforehand, a call that
// stores nothing returns 0; with one, the same call returns 1. A non-zero reserved argument or an
// unconvertible path refuses the whole call.
TEST(QueryItem, TeloInfoRules) {
  const std::u16string hex39 = Hex(39), hex40 = Hex(40), hex41 = Hex(41);
  std::u16string with_g = hex40;
  // The first pair "01" decodes to 0x01 and the second, "g3", stops the decoding. The field is
  // still stored with all 20 bytes, the other 19 being zero.
  with_g[2] = u'g';
  // Four digits plus 36 make the required 40. They decode to FF EE and then the first 18 bytes of
  // the usual pattern.
  std::u16string upper = u"FFEE" + Hex(36);
  const std::string decoded40 = Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xAB, 0xCD,
                                       0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xAB});
  struct Case {
    const char* name;
    bool part_before;
    const char16_t* path;
    int32_t high;
    uint32_t low;
    const char16_t* hex;
    intptr_t reserved1, reserved2;
    int32_t result;
    bool part_after;
    const char* path_after;  // null: field absent
    std::string sha1_after;  // empty: field absent
    int64_t size_after;      // -1: field absent
  };
  // A hex text shorter than 40 digits is ignored, not refused. Alone it leaves nothing to store,
  // hence 0 and no part; together with "/t" the path is stored, the call returns 1 and the SHA-1
  // stays absent.
  const Case cases[] = {
      {"39 hex digits alone", false, nullptr, -1, 0, hex39.c_str(), 0, 0, 0, false, nullptr, "",
       -1},
      {"40 hex digits", false, nullptr, -1, 0, hex40.c_str(), 0, 0, 1, true, nullptr, decoded40,
       -1},
      {"characters after the 40th are ignored", false, nullptr, -1, 0, hex41.c_str(), 0, 0, 1, true,
       nullptr, decoded40, -1},
      {"letter g stops decoding", false, nullptr, -1, 0, with_g.c_str(), 0, 0, 1, true, nullptr,
       Bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), -1},
      {"upper-case digits", false, nullptr, -1, 0, upper.c_str(), 0, 0, 1, true, nullptr,
       Bytes({0xFF, 0xEE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
              0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}),
       -1},
      {"39 digits with a path", false, u"/t", -1, 0, hex39.c_str(), 0, 0, 1, true, "/t", "", -1},
      {"size only", false, nullptr, 0, 5, nullptr, 0, 0, 1, true, nullptr, "", 5},
      {"both size halves", false, nullptr, 2, 3, nullptr, 0, 0, 1, true, nullptr, "",
       (int64_t{2} << 32) + 3},
      {"first reserved argument", false, u"/t", 0, 0, hex40.c_str(), 1, 0, 0, false, nullptr, "",
       -1},
      {"second reserved argument", true, u"/t", 0, 0, nullptr, 0, -1, 0, true, nullptr, "", -1},
      {"nothing on an item with a part", true, nullptr, -1, 0, nullptr, 0, 0, 1, true, nullptr, "",
       -1},
      {"nothing on a fresh item", false, nullptr, -1, 0, nullptr, 0, 0, 0, false, nullptr, "", -1},
      {"unconvertible path", false, kLoneSurrogate, 0, 1, hex40.c_str(), 0, 0, 0, false, nullptr,
       "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    if (c.part_before) {
      // Setting the id creates the part without touching the path, the SHA-1 or the size, so the
      // checks below see what the tested call itself stored.
      ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoID(item.handle(), 9), 1);
    }
    EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfo(item.handle(), c.path, c.high, c.low, c.hex,
                                                c.reserved1, c.reserved2),
              c.result);
    // This has to be a fatal check: the part is dereferenced below, and a null one would crash the
    // test instead of failing it.
    ASSERT_EQ(item->telo_info() != nullptr, c.part_after);
    if (!c.part_after) continue;
    const auto& part = *item->telo_info();
    EXPECT_EQ(part.has_file_path(), c.path_after != nullptr);
    if (c.path_after != nullptr) {
      EXPECT_EQ(part.file_path(), c.path_after);
    }
    // An empty expectation stands for an absent field. The presence check is separate because
    // reading an absent field also gives an empty string.
    EXPECT_EQ(part.has_file_sha1(), !c.sha1_after.empty());
    EXPECT_EQ(part.file_sha1(), c.sha1_after);
    EXPECT_EQ(part.has_file_size(), c.size_after >= 0);
    if (c.size_after >= 0) {
      EXPECT_EQ(part.file_size(), c.size_after);
    }
  }
}

TEST(QueryItem, TeloIdAndExtString) {
  Item item;
  // A null text is refused before the part is created, so the failed call leaves no empty part
  // behind.
  EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfoExtString(item.handle(), nullptr), 0);
  EXPECT_EQ(item->telo_info(), nullptr);
  EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfoExtString(item.handle(), u"ext"), 1);
  // The id goes into the part that the extension string created and keeps that string. Negative
  // ids are stored as given.
  EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfoID(item.handle(), -4), 1);
  EXPECT_EQ(item->telo_info()->ext_string(), "ext");
  EXPECT_EQ(item->telo_info()->id(), -4);
  EXPECT_EQ(item->apk_info(), nullptr);
}

TEST(QueryItem, VeskBufRules) {
  // The zero byte in the middle shows that the length decides how much is stored; treating the
  // data as a terminated string would keep one byte of three.
  const char data[] = {'\x01', '\0', '\x02'};
  struct Case {
    const char* name;
    bool part_before;
    const void* data;
    int32_t length;
    const char16_t* text;
    int32_t result;
    bool part_after;
    std::string buf_after;   // expected vesk_buf (has_vesk_buf when data was given)
    const char* text_after;  // null: absent
  };
  // With data and text both null, the call needs an existing part: it returns 0 without one and 1
  // with one. Text that cannot be converted does not fail here, unlike in the path setters, but is
  // stored as an empty field.
  const Case cases[] = {
      {"both null on a fresh item", false, nullptr, 0, nullptr, 0, false, "", nullptr},
      {"both null with a part", true, nullptr, 0, nullptr, 1, true, "", nullptr},
      {"data with its zero byte", false, data, 3, nullptr, 1, true, std::string(data, 3), nullptr},
      {"text", false, nullptr, 0, u"engine", 1, true, "", "engine"},
      {"unconvertible text stores empty", false, nullptr, 0, kLoneSurrogate, 1, true, "", ""},
      {"negative length stores no bytes", false, data, -1, nullptr, 1, true, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    if (c.part_before) {
      ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoID(item.handle(), 1), 1);
    }
    EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfoVeskBuf(item.handle(), 7, c.data, c.length, c.text),
              c.result);
    ASSERT_EQ(item->telo_info() != nullptr, c.part_after);
    if (!c.part_after) continue;
    const auto& part = *item->telo_info();
    // The type is stored whenever the call succeeds, even when data and text are both null.
    EXPECT_EQ(part.vesk_buf_type(), 7);
    // Presence follows the data pointer, not the length: the case with length -1 leaves a field
    // that is present and empty.
    EXPECT_EQ(part.has_vesk_buf(), c.data != nullptr);
    EXPECT_EQ(part.vesk_buf(), c.buf_after);
    EXPECT_EQ(part.has_vesk_buf_text(), c.text_after != nullptr);
    if (c.text_after != nullptr) {
      EXPECT_EQ(part.vesk_buf_text(), c.text_after);
    }
  }
}

TEST(QueryItem, ReallocReplacesThePartsItNames) {
  Item item;
  ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item.handle(), u"apk"), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoExtString(item.handle(), u"t"), 1);
  item->apk_info()->set_mf_sha1(std::string(20, 'm'));  // a cached digest goes with its part

  // The named part is replaced by a new empty one, so pointers to the old APK part must not be
  // used afterwards. The Telo part has flag 0 and keeps its text.
  EXPECT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(item.handle(), 1, 0), 1);
  ASSERT_NE(item->apk_info(), nullptr);
  EXPECT_FALSE(item->apk_info()->has_file_type());
  EXPECT_FALSE(item->apk_info()->has_mf_sha1());
  EXPECT_EQ(item->telo_info()->ext_string(), "t");

  // Any non-zero flag names its part; 5 works like 1, and -1 does too further down.
  EXPECT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(item.handle(), 0, 5), 1);
  EXPECT_FALSE(item->telo_info()->has_ext_string());

  Item fresh;
  // With both flags 0 no part is created. Non-zero flags give a fresh item both parts although
  // there was nothing to replace.
  EXPECT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(fresh.handle(), 0, 0), 1);
  EXPECT_EQ(fresh->apk_info(), nullptr);
  EXPECT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(fresh.handle(), -1, -1), 1);
  EXPECT_NE(fresh->apk_info(), nullptr);
  EXPECT_NE(fresh->telo_info(), nullptr);
}

TEST(QueryItem, TextOutCutsTerminatesAndReportsLengths) {
  Item item;
  *item->mutable_trojan_name() = "abc";
  struct Case {
    int32_t count;
    int32_t result;
    int32_t length;
    // These strings are built with an explicit length because they contain the terminator. The '#'
    // after it proves that the next unit was left alone.
    std::u16string buffer_start;  // the first characters of the 16-unit buffer afterwards
  };
  // The count includes the terminator: with 2 units, "abc" is cut to "a" plus a zero and the
  // reported length is 1, yet the result is still 1. INT32_MIN is listed because subtracting one
  // for the terminator would overflow there.
  const Case cases[] = {
      {2, 1, 1, std::u16string(u"a\0#", 3)},
      {4, 1, 3, std::u16string(u"abc\0#", 5)},
      {16, 1, 3, std::u16string(u"abc\0#", 5)},
      {1, 1, 0, std::u16string(u"\0#", 2)},
      // A buffer without room writes nothing and reports no characters, never a negative count.
      {0, 1, 0, u"##"},
      {-5, 1, 0, u"##"},
      {INT32_MIN, 1, 0, u"##"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    int32_t length = 99, result = 99;
    const std::u16string buffer = TrojanName(item, c.count, &length, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buffer.substr(0, c.buffer_start.size()), c.buffer_start);
  }
  int32_t length = 0;
  // Without a buffer the count is ignored: the result is 0 and the length is that of the whole
  // text, so a host can ask first and allocate length + 1 units.
  EXPECT_EQ(CloudQueryGetItemFileInfoTrojanName(item.handle(), nullptr, 10, &length), 0);
  EXPECT_EQ(length, 3);
  char16_t buffer[4];
  // Four units are exactly enough for "abc" and its terminator, and a null length pointer is
  // simply skipped.
  EXPECT_EQ(CloudQueryGetItemFileInfoTrojanName(item.handle(), buffer, 4, nullptr), 1);
  EXPECT_EQ(std::u16string(buffer), u"abc");
}

TEST(QueryItem, EachTextGetterReadsItsOwnFieldInUtf16) {
  Item item;
  *item->mutable_trojan_name() = "T\xF0\x9F\x98\x80";  // a character outside the BMP
  *item->mutable_soft_class() = "S";
  *item->mutable_ext_info() = "E\xC3\xA9";
  *item->mutable_desc() = "D";
  using Getter = int32_t (*)(NimbixItemHandle, NimbixChar16*, int32_t, int32_t*);
  // Each field starts with a different letter, so a getter wired to the wrong field shows at once.
  const std::pair<Getter, std::u16string> cases[] = {
      {&CloudQueryGetItemFileInfoTrojanName, u"T\U0001F600"},
      {&CloudQueryGetItemFileInfoSoftClass, u"S"},
      {&CloudQueryGetItemFileInfoExtInfo, u"E\u00E9"},
      {&CloudQueryGetItemFileInfoDesc, u"D"},
  };
  for (const auto& [getter, expected] : cases) {
    int32_t length = 0;
    EXPECT_EQ(getter(item.handle(), nullptr, 0, &length), 0);
    // Lengths count UTF-16 units, not bytes or characters. The character after "T" takes four
    // bytes in UTF-8 and two units here, so that text reports 3.
    EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
    char16_t buffer[8];
    EXPECT_EQ(getter(item.handle(), test::AsNimbix(buffer), 8, &length), 1);
    EXPECT_EQ(std::u16string(buffer), expected);
  }
}

TEST(QueryItem, MalformedStoredTextIsDeliveredWithReplacementCharacters) {
  // Verdict texts come from the service unchecked; the length query must still answer and the
  // copy must still be written, each malformed byte reading as U+FFFD.
  struct Case {
    const char* name;
    std::string stored;
    std::u16string delivered;
  };
  // Replacement goes byte by byte, not once per broken sequence: "\xE2\x82" at the end gives two
  // U+FFFD. In "a\xC3(" the bracket is not swallowed as part of the cut sequence but is delivered
  // after the single replacement.
  const Case cases[] = {
      {"stray byte", "\xFF", u"\uFFFD"},
      {"cut sequence before a letter", "a\xC3(", u"a\uFFFD("},
      {"cut sequence at the end", "x\xE2\x82", u"x\uFFFD\uFFFD"},
      {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    *item->mutable_desc() = c.stored;
    // A negative start value would remain if the export gave up on malformed text without
    // answering the length query.
    int32_t length = -7;
    EXPECT_EQ(CloudQueryGetItemFileInfoDesc(item.handle(), nullptr, 0, &length), 0);
    EXPECT_EQ(length, static_cast<int32_t>(c.delivered.size()));
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    length = -7;
    EXPECT_EQ(CloudQueryGetItemFileInfoDesc(item.handle(), buffer, 8, &length), 1);
    EXPECT_EQ(std::u16string(buffer), c.delivered);
    EXPECT_EQ(length, static_cast<int32_t>(c.delivered.size()));
    // A down property reads the Telo record's copy of the same service text the same way.
    item->mutable_telo_result()->set_trojan_name(c.stored);
    // The export hands over a newly allocated text through this pointer, and the caller owns it
    // and must release it with FreeHostBlock.
    NimbixChar16* text = nullptr;
    ASSERT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(item.handle(), 3, &text), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(test::AsU16(text)), c.delivered);
    FreeHostBlock(text);
  }
}

TEST(QueryItem, TextOutAgreesWithTheLibrarysReplacingDecoderOnRandomBytes) {
  // The UTF-8 code page's conversion replaces malformed bytes by the same rule; with the C
  // locale the thread's code page is UTF-8.
  if (platform::AnsiCodeSet() != "UTF-8") GTEST_SKIP() << "the thread's code page is not UTF-8";
  // The fixed seed gives the same byte strings on every run, so a failing round can be repeated.
  std::mt19937 random(5);
  // A small pool makes near-valid sequences far more common than evenly spread random bytes would,
  // and those are where two decoders are likely to disagree.
  const unsigned char pool[] = {'a',  0x00, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2,
                                0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0x9F, 0xA0, 0x8F, 0x90, 0xFF};
  Item item;
  for (int round = 0; round < 20000; ++round) {
    // Strings have 0 to 8 bytes. A byte yields at most one UTF-16 unit, so the 32-unit buffer
    // below cannot cut the text, and a mismatch is a decoding difference.
    std::string bytes(random() % 9, '\0');
    for (char& b : bytes) b = static_cast<char>(pool[random() % sizeof(pool)]);
    std::u16string expected;
    ASSERT_TRUE(platform::AnsiToUtf16(bytes, &expected));
    *item->mutable_desc() = bytes;
    int32_t length = -1;
    ASSERT_EQ(CloudQueryGetItemFileInfoDesc(item.handle(), nullptr, 0, &length), 0);
    ASSERT_EQ(length, static_cast<int32_t>(expected.size())) << testing::PrintToString(bytes);
    char16_t buffer[32];
    ASSERT_EQ(CloudQueryGetItemFileInfoDesc(item.handle(), buffer, 32, &length), 1);
    // The pool contains a zero byte, so the text may contain zero units. Building the string from
    // the reported length compares everything, where stopping at the first zero would miss the
    // rest.
    ASSERT_EQ(std::u16string(buffer, static_cast<size_t>(length)), expected)
        << testing::PrintToString(bytes);
  }
}

TEST(QueryItem, ResultGettersReadTheResponseCopies) {
  Item item;
  item->set_net_level(42, 3);
  // The results live in records separate from the parts the host fills in, so these ids are read
  // back although no part exists. The ids 11 and 12 differ so that a getter reading the wrong
  // record shows.
  item->mutable_apk_result()->set_id(11);
  item->mutable_apk_result()->set_upload_flag(true);
  item->mutable_telo_result()->set_id(12);
  item->mutable_telo_result()->set_level(45);
  item->mutable_telo_result()->set_score(-3);
  int32_t level = 0;
  // The sub-level pointer is optional; a null one is skipped and the level is still delivered.
  EXPECT_EQ(CloudQueryGetItemFileInfoNetLevel(item.handle(), &level, nullptr), 1);
  EXPECT_EQ(level, 42);
  EXPECT_EQ(CloudQueryGetItemFileInfoApkInfoDownID(item.handle()), 11);
  EXPECT_EQ(CloudQueryGetItemFileInfoApkInfoUploadFlag(item.handle()), 1);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownID(item.handle()), 12);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoLevel(item.handle()), 45);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoScore(item.handle()), -3);
}

TEST(QueryItem, DownProperties) {
  Item item;
  auto* result = item->mutable_telo_result();
  result->set_sub_level(9);
  result->set_trojan_name("Trojan.\xE6\x9C\xA8");
  // Presence, not emptiness, decides whether a text property is delivered: property 4 returns 1
  // with an empty text, while the absent soft_class and ext_info return 0.
  result->set_aux_str9("");  // present, even though empty
  struct Case {
    // The number also decides what the output pointer must point to: an int32_t for 1, and a text
    // pointer for 2 to 5. Other numbers are refused.
    int32_t property;
    int32_t result;
    const char16_t* text;  // for 2 to 5 when delivered
  };
  const Case cases[] = {
      {2, 0, nullptr},                                             // soft_class absent
      {3, 1, u"Trojan.\u6728"}, {4, 1, u""},     {5, 0, nullptr},  // ext_info absent
      {0, 0, nullptr},          {6, 0, nullptr}, {-1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // A marker that is not a real address. When a property is refused the marker must still be
    // there, so a host may not take the output as null after a failure.
    NimbixChar16* text = reinterpret_cast<NimbixChar16*>(uintptr_t{0x77});
    EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(item.handle(), c.property, &text),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(text, reinterpret_cast<NimbixChar16*>(uintptr_t{0x77}));  // untouched
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(test::AsU16(text)), c.text);
    // Each delivered text is a block of its own, so it is released in every round, including the
    // empty one.
    FreeHostBlock(text);
  }
  int32_t sub_level = 0;
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(item.handle(), 1, &sub_level), 1);
  EXPECT_EQ(sub_level, 9);
  // A null output pointer is a failure here, for number and text alike, whereas the getters for
  // the net level and the file size skip one.
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(item.handle(), 1, nullptr), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(item.handle(), 3, nullptr), 0);

  Item fresh;  // an absent sub_level reads 0
  sub_level = 5;
  // An absent number counts as delivered and reads 0, unlike an absent text, which is refused.
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(fresh.handle(), 1, &sub_level), 1);
  EXPECT_EQ(sub_level, 0);
}

// Every field that can be set, each to a value unlike its initial one, so that a copy or a
// move that forgets one of them shows.
void Fill(CQueryItem* item, const uint8_t* borrowed) {
  item->set_query_type(3);
  item->set_query_flag(-5);
  item->set_scan_type(7);
  item->set_file_path("/f.apk");
  item->set_file_size(2, 9);
  // The three lent pointers are the block's start and the next two bytes. They differ so that a
  // copy that mixes them up is caught; the checks compare the addresses, not the bytes behind
  // them.
  item->set_memory_source(1, borrowed, 4);
  item->set_custom_digests(borrowed + 1, borrowed + 2, 16);
  item->EnsureApkInfo()->set_file_type("apk");
  item->EnsureTeloInfo()->set_ext_string("telo");
  *item->mutable_file_sha1() = std::string(20, 's');
  item->set_net_level(40, 2);
  *item->mutable_trojan_name() = "trojan";
  *item->mutable_soft_class() = "class";
  *item->mutable_ext_info() = "info";
  *item->mutable_desc() = "desc";
  item->mutable_apk_result()->set_id(11);
  item->mutable_telo_result()->set_trojan_name("telo trojan");
}

// Mirrors Fill value by value. A field added to the item has to be added in both places, or a copy
// that loses it goes unnoticed.
void ExpectFilled(const CQueryItem& item, const uint8_t* borrowed) {
  EXPECT_EQ(item.query_type(), 3);
  EXPECT_EQ(item.query_flag(), -5);
  EXPECT_EQ(item.scan_type(), 7);
  EXPECT_EQ(item.file_path(), "/f.apk");
  EXPECT_EQ(item.file_size_high(), 2);
  EXPECT_EQ(item.file_size_low(), 9u);
  EXPECT_EQ(item.use_mem(), 1);
  EXPECT_EQ(item.mem_data(), borrowed);
  EXPECT_EQ(item.mem_length(), 4);
  EXPECT_EQ(item.custom_sha1(), borrowed + 1);
  EXPECT_EQ(item.custom_finger_print(), borrowed + 2);
  EXPECT_EQ(item.custom_finger_print_length(), 16);
  // A fatal failure in a helper leaves the helper, not the calling test. That is enough here,
  // because it prevents the null dereference on the next line.
  ASSERT_NE(item.apk_info(), nullptr);
  EXPECT_EQ(item.apk_info()->file_type(), "apk");
  ASSERT_NE(item.telo_info(), nullptr);
  EXPECT_EQ(item.telo_info()->ext_string(), "telo");
  EXPECT_EQ(item.file_sha1(), std::string(20, 's'));
  EXPECT_EQ(item.net_level(), 40);
  EXPECT_EQ(item.net_sub_level(), 2);
  EXPECT_EQ(item.trojan_name(), "trojan");
  EXPECT_EQ(item.soft_class(), "class");
  EXPECT_EQ(item.ext_info(), "info");
  EXPECT_EQ(item.desc(), "desc");
  EXPECT_EQ(item.apk_result().id(), 11);
  EXPECT_EQ(item.telo_result().trojan_name(), "telo trojan");
}

TEST(QueryItem, CopiesAndMovesCarryEveryField) {
  const uint8_t borrowed[8] = {};
  CQueryItem source;
  Fill(&source, borrowed);
  {
    SCOPED_TRACE("copy construction");
    CQueryItem copy(source);
    ExpectFilled(copy, borrowed);
    // Equal contents are not enough: the parts must be separate objects, or changing or destroying
    // one item would reach into the other.
    EXPECT_NE(copy.apk_info(), source.apk_info());
    EXPECT_NE(copy.telo_info(), source.telo_info());
  }
  {
    SCOPED_TRACE("copy assignment over a used item");
    CQueryItem copy;
    copy.set_file_path("/other");
    // The source's Telo part has no path. Assignment must therefore replace this part; merging the
    // source's fields into it would leave "/other" behind, which the last check of this block
    // looks for.
    copy.EnsureTeloInfo()->set_file_path("/other");
    copy = source;
    ExpectFilled(copy, borrowed);
    EXPECT_FALSE(copy.telo_info()->has_file_path());
  }
  {
    SCOPED_TRACE("the source after both copies");
    ExpectFilled(source, borrowed);
  }
  {
    SCOPED_TRACE("move construction");
    // Moves start from a throwaway copy, because a moved-from item can no longer be relied on and
    // source is needed again below.
    CQueryItem from(source);
    CQueryItem moved(std::move(from));
    ExpectFilled(moved, borrowed);
  }
  {
    SCOPED_TRACE("move assignment");
    CQueryItem from(source);
    CQueryItem moved;
    // The target already exists, so this runs the assignment operator rather than the constructor;
    // each has to carry every field on its own.
    moved = std::move(from);
    ExpectFilled(moved, borrowed);
  }
}

TEST(QueryItem, DeepCopiesAreIndependent) {
  const uint8_t sha1[20] = {};
  CQueryItem original;
  original.set_file_path("/p");
  original.EnsureApkInfo()->set_file_type("apk");
  original.mutable_telo_result()->set_trojan_name("x");
  original.set_custom_sha1(sha1);
  CQueryItem copy(original);
  // Both changes are made on the copy and checked on the original: one in a part behind a pointer,
  // the other in a result record held by the item.
  copy.apk_info()->set_file_type("elf");
  copy.mutable_telo_result()->set_trojan_name("y");
  EXPECT_EQ(original.apk_info()->file_type(), "apk");
  EXPECT_EQ(original.telo_result().trojan_name(), "x");
  EXPECT_NE(copy.apk_info(), original.apk_info());
  EXPECT_EQ(copy.telo_info(), nullptr);  // a null part stays null
  EXPECT_EQ(copy.custom_sha1(), sha1);   // borrowed pointers are copied as pointers

  CQueryItem assigned;
  // Assignment into an empty item has to create the APK part, since the target has none to copy
  // into.
  assigned = original;
  EXPECT_EQ(assigned.apk_info()->file_type(), "apk");
  EXPECT_EQ(assigned.file_path(), "/p");
}

// What a query leaves behind besides the verdict: the digests request assembly cached in the
// APK part for the file it read.
void CacheDigests(CQueryItem* item) {
  item->EnsureApkInfo()->set_mf_sha1(std::string(20, 'm'));
  item->apk_info()->set_cert_fingerprint(std::string(16, 'c'));
  item->apk_info()->set_file_sha1(std::string(20, 'f'));
}

// Expects the results that a newly created item reports, read mostly through the exports, as a
// host would see them. It is meant for items filled beforehand; on an untouched one it would pass
// without proving anything.
void ExpectFreshResults(NimbixItemHandle handle) {
  const CQueryItem& item = *FromHandle(handle);
  int32_t level = 7, sub_level = 7;
  EXPECT_EQ(CloudQueryGetItemFileInfoNetLevel(handle, &level, &sub_level), 1);
  EXPECT_EQ(level, -1);
  EXPECT_EQ(sub_level, 0);
  using Getter = int32_t (*)(NimbixItemHandle, NimbixChar16*, int32_t, int32_t*);
  const Getter getters[] = {&CloudQueryGetItemFileInfoTrojanName,
                            &CloudQueryGetItemFileInfoSoftClass, &CloudQueryGetItemFileInfoExtInfo,
                            &CloudQueryGetItemFileInfoDesc};
  for (Getter getter : getters) {
    int32_t length = 7;
    EXPECT_EQ(getter(handle, nullptr, 0, &length), 0);
    EXPECT_EQ(length, 0);
  }
  EXPECT_EQ(CloudQueryGetItemFileInfoApkInfoDownID(handle), 0);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownID(handle), 0);
  NimbixChar16* text = nullptr;
  // Property 3 is the trojan name that Fill stored in the Telo result, so 0 here means that the
  // record itself was emptied.
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownProperty(handle, 3, &text), 0);
  EXPECT_EQ(item.file_sha1(), "");
  EXPECT_EQ(item.can_delete(), 0);
  EXPECT_EQ(item.can_replace(), 0);
}

TEST(QueryItem, AReallocForAnotherFileStartsTheResultsAfresh) {
  // The reported SHA-1 would be sent in the next file's Telo part and the old verdict read as
  // the next file's; the host's own settings stay.
  const uint8_t borrowed[8] = {};
  struct Case {
    int32_t reset_apk, reset_telo;
  };
  // Naming either part is enough to clear the results of both, as the first two cases show. The
  // last one checks that any non-zero value counts as naming a part.
  const Case cases[] = {{1, 0}, {0, 1}, {1, 1}, {-1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reset_apk << "," << c.reset_telo);
    Item item;
    Fill(item.operator->(), borrowed);
    // Runs after Fill and adds the digests to the APK part already there, so that part holds both
    // a host field and cached digests when the reset comes.
    CacheDigests(item.operator->());
    ASSERT_EQ(
        CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(item.handle(), c.reset_apk, c.reset_telo),
        1);
    ExpectFreshResults(item.handle());
    EXPECT_EQ(item->file_path(), "/f.apk");
    EXPECT_EQ(item->file_size(), (int64_t{2} << 32) + 9);
    EXPECT_EQ(item->mem_data(), borrowed);
    EXPECT_EQ(item->custom_sha1(), borrowed + 1);
    EXPECT_EQ(item->custom_finger_print(), borrowed + 2);
    // A part that was not named keeps its fields; a renewed one starts empty.
    EXPECT_EQ(item->apk_info()->has_file_type(), c.reset_apk == 0);
    // The cached digests live in the APK part and share its fate: with flags 0 and 1 they stay,
    // although the reported SHA-1 of the item is cleared in every case.
    EXPECT_EQ(item->apk_info()->has_mf_sha1(), c.reset_apk == 0);
    EXPECT_EQ(item->telo_info()->has_ext_string(), c.reset_telo == 0);
  }

  // Naming no part is not a reuse: everything stays.
  Item kept;
  Fill(kept.operator->(), borrowed);
  ASSERT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(kept.handle(), 0, 0), 1);
  ExpectFilled(*kept.operator->(), borrowed);
}

TEST(QueryItem, ANewFileSourceDropsTheDigestsCachedForTheOldOne) {
  // Two blocks of equal length at different addresses, so "another block" changes nothing but the
  // pointer. They are static so that the lambdas in the table can use them without a capture.
  static const char kBlock[] = "data", kOther[] = "more";
  const uint8_t custom[20] = {1};
  // The three outcomes are ordered by reach: nothing, the SHA-1 reported for the item, or that one
  // together with the digests cached in the APK part.
  enum Drops { kNothing, kReportedSha1, kAllDigests };
  struct Case {
    const char* name;
    std::function<int32_t(NimbixItemHandle)> set;
    int32_t result;
    Drops drops;
  };
  // Each case is a change against path "/old", size halves 0 and 100, and block kBlock of length 4
  // with memory mode 0. Setting the same values again must keep the digests, so the setters have
  // to compare before they drop. "New size halves" differs in the high half alone, and "new size"
  // in the low half alone.
  const Case cases[] = {
      {"new path",
       [](auto h) { return CloudQuerySetItemFileInfoFilePathAndSize(h, u"/new", -1, 0); }, 1,
       kAllDigests},
      {"new size",
       [](auto h) { return CloudQuerySetItemFileInfoFilePathAndSize(h, nullptr, 0, 101); }, 1,
       kAllDigests},
      {"new size halves", [](auto h) { return CloudQuerySetItemFileInfoQueryFlags(h, 1, 100); }, 1,
       kAllDigests},
      {"memory mode", [](auto h) { return CloudQuerySetItemUseFileOrMem(h, 1, kBlock, 4); }, 1,
       kAllDigests},
      {"another block", [](auto h) { return CloudQuerySetItemUseFileOrMem(h, 0, kOther, 4); }, 1,
       kAllDigests},
      {"another length", [](auto h) { return CloudQuerySetItemUseFileOrMem(h, 0, kBlock, 3); }, 1,
       kAllDigests},
      // The Telo part carries only the reported SHA-1; the APK digests are of the item's file.
      {"Telo part at another path",
       [](auto h) { return CloudQuerySetItemFileInfoTeloInfo(h, u"/new", -1, 0, nullptr, 0, 0); },
       1, kReportedSha1},
      {"Telo part with another size",
       [](auto h) { return CloudQuerySetItemFileInfoTeloInfo(h, nullptr, 0, 7, nullptr, 0, 0); }, 1,
       kReportedSha1},
      {"same path and size",
       [](auto h) { return CloudQuerySetItemFileInfoFilePathAndSize(h, u"/old", 0, 100); }, 1,
       kNothing},
      {"same size halves", [](auto h) { return CloudQuerySetItemFileInfoQueryFlags(h, 0, 100); }, 1,
       kNothing},
      {"same memory source", [](auto h) { return CloudQuerySetItemUseFileOrMem(h, 0, kBlock, 4); },
       1, kNothing},
      {"no path, negative size",
       [](auto h) { return CloudQuerySetItemFileInfoFilePathAndSize(h, nullptr, -1, 5); }, 1,
       kNothing},
      {"unconvertible path",
       [](auto h) { return CloudQuerySetItemFileInfoFilePathAndSize(h, kLoneSurrogate, 1, 1); }, 0,
       kNothing},
      // The Telo part was sent with the item's path and size; naming them again is no change.
      {"Telo part at the path and size it was sent with",
       [](auto h) { return CloudQuerySetItemFileInfoTeloInfo(h, u"/old", 0, 100, nullptr, 0, 0); },
       1, kNothing},
      // Lent digests are the host's word about the file: they replace nothing cached.
      {"custom digests",
       [&](auto h) {
         // This lambda captures because custom is a local array; the item borrows it, and it
         // outlives every item in the loop.
         return CloudQuerySetItemCustomSha1AndCustomFingerPrint(h, custom, custom, 16);
       },
       1, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    // The source has to be set before the digests are cached. In the opposite order these calls
    // would count as a new source and drop the digests before the tested call runs.
    ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item.handle(), u"/old", 0, 100), 1);
    ASSERT_EQ(CloudQuerySetItemUseFileOrMem(item.handle(), 0, kBlock, 4), 1);
    ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item.handle(), u"apk"), 1);
    ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoExtString(item.handle(), u"t"), 1);
    // The digests go in after the file type, into the same APK part, so the later checks can tell
    // dropped digests from a part that was replaced whole.
    CacheDigests(item.operator->());
    *item->mutable_file_sha1() = std::string(20, 'r');
    item->set_net_level(70, 1);
    *item->mutable_trojan_name() = "Old.Malware";

    EXPECT_EQ(c.set(item.handle()), c.result);
    // The APK digests survive in two of the three outcomes: when nothing is dropped, and when a
    // change to the Telo part drops the reported SHA-1 alone.
    const bool apk_kept = c.drops != kAllDigests;
    EXPECT_EQ(item->apk_info()->has_mf_sha1(), apk_kept);
    EXPECT_EQ(item->apk_info()->has_cert_fingerprint(), apk_kept);
    EXPECT_EQ(item->apk_info()->has_file_sha1(), apk_kept);
    // The reported SHA-1 is a plain string without a presence flag, so a dropped one shows as
    // length 0 instead of 20.
    EXPECT_EQ(item->file_sha1().size(), c.drops == kNothing ? 20u : 0u);
    // Only digests go: the host's fields and the last verdict stay until a query replaces them.
    EXPECT_EQ(item->apk_info()->file_type(), "apk");
    EXPECT_EQ(item->telo_info()->ext_string(), "t");
    EXPECT_EQ(item->net_level(), 70);
    EXPECT_EQ(item->trojan_name(), "Old.Malware");
  }
}

}  // namespace
}  // namespace nimbix
