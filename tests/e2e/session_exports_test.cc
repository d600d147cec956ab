// The frame of the query-session family and InitTavrixNetBaseDll: arguments are checked first
// and a null handle gets the family's failure result.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace nimbix::e2e {
namespace {

// Where a call takes several arguments, only one of them is null and the others are usable, so a
// failure result can be traced to that one null.
TEST(SessionExportsTest, NullHandlesGetTheFailureResult) {
  Array array(CloudQueryCreateItemArray());
  Session session(CloudQueryCreate());
  // The checks below that use a live session mean nothing without one, so the test stops here if
  // creation fails.
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(CloudQueryDestroy(nullptr), 0);
  EXPECT_EQ(CloudQueryCancel(nullptr), 0);
  EXPECT_EQ(CloudQuerySetCloudServer(nullptr, u"http://x/"), 0);
  EXPECT_EQ(CloudQuerySetCloudServer(session.get(), nullptr), 0);
  EXPECT_EQ(CloudQuerySetRequestHeaderOption(nullptr, 1, u"x"), 0);
  EXPECT_EQ(CloudQuerySetRequestHeaderOption(session.get(), 1, nullptr), 0);
  EXPECT_EQ(CloudQueryNetQuery(nullptr, array.get(), 100), 0);
  // A null array is an argument failure and gives 0. A query that passes the argument check and
  // then fails gives -1, as WithoutTheNetworkLibraryEveryQueryFails expects, so callers can tell
  // the two apart.
  EXPECT_EQ(CloudQueryNetQuery(session.get(), nullptr, 100), 0);
  // This getter cannot use 0 for a null handle, because 0 is what a fresh session reports, as the
  // next line checks.
  EXPECT_EQ(CloudQueryGetQueryError(nullptr), -1);
  EXPECT_EQ(CloudQueryGetQueryError(session.get()), 0);
  EXPECT_EQ(InitTavrixNetBaseDll(nullptr), 0);
}

// Every call here gets a null handle while its out pointers aim at locals holding known values.
// The return values are checked first, then the locals, to show that a refused call leaves its
// outputs alone.
TEST(SessionExportsTest, NullHandlesOfTheItemAndArrayFamilies) {
  Item item(CloudQueryCreateQueryItem());
  ASSERT_NE(item, nullptr);
  const uint8_t bytes[20] = {};
  char16_t buffer[8] = {u'x'};
  // 77 differs from both failure results, 0 and -1, so a getter that cleared its output or stored
  // its result there would be noticed at the end.
  int32_t length = 77, high = 77, level = 77;
  uint32_t low = 77;
  void* out = nullptr;
  // Exports that answer 0 for a null handle.
  const int32_t zero_results[] = {
      CloudQueryDestroyItemArray(nullptr),
      CloudQueryAppendItemArray(nullptr, item.get()),
      CloudQueryDestroyQueryItem(nullptr),
      CloudQuerySetItemQueryType(nullptr, 1),
      CloudQuerySetItemQueryFlag(nullptr, 1),
      CloudQuerySetItemFileInfoFilePathAndSize(nullptr, u"/p", 0, 1),
      CloudQuerySetItemFileInfoQueryFlags(nullptr, 1, 2),
      CloudQuerySetItemFileInfoScanType(nullptr, 1),
      CloudQuerySetItemUseFileOrMem(nullptr, 1, bytes, 20),
      CloudQuerySetItemCustomSha1WhenUseMemFile(nullptr, bytes),
      CloudQuerySetItemCustomSha1AndCustomFingerPrint(nullptr, bytes, bytes, 16),
      CloudQuerySetItemFileInfoApkInfo(nullptr, u"/p"),
      CloudQuerySetItemFileInfoApkInfoID(nullptr, 1),
      CloudQuerySetItemFileInfoApkInfoFileType(nullptr, u"apk"),
      CloudQuerySetItemFileInfoApkInfoExtString(nullptr, u"x"),
      CloudQuerySetItemFileInfoTeloInfo(nullptr, u"/p", 0, 1, nullptr, 0, 0),
      CloudQuerySetItemFileInfoTeloInfoID(nullptr, 1),
      CloudQuerySetItemFileInfoTeloInfoExtString(nullptr, u"x"),
      CloudQuerySetItemFileInfoTeloInfoVeskBuf(nullptr, 1, bytes, 20, u"x"),
      CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(nullptr, 1, 1),
      CloudQueryGetItemFileInfoTrojanName(nullptr, buffer, 8, &length),
      CloudQueryGetItemFileInfoSoftClass(nullptr, buffer, 8, &length),
      CloudQueryGetItemFileInfoExtInfo(nullptr, buffer, 8, &length),
      CloudQueryGetItemFileInfoDesc(nullptr, buffer, 8, &length),
      CloudQueryGetItemFileInfoNetLevel(nullptr, &level, &level),
      CloudQueryGetItemFileInfoCanDelete(nullptr),
      CloudQueryGetItemFileInfoCanReplace(nullptr),
      CloudQueryGetItemFileInfoApkInfoUploadFlag(nullptr),
      CloudQueryGetItemFileInfoTeloInfoDownProperty(nullptr, 2, &out),
  };
  // All the calls have already run, in list order, while the array was initialised. The number
  // printed is a zero-based position in that list: "export #2" is CloudQueryDestroyQueryItem.
  for (size_t i = 0; i < sizeof zero_results / sizeof zero_results[0]; ++i) {
    EXPECT_EQ(zero_results[i], 0) << "export #" << i;
  }
  // Exports that answer -1 or null.
  EXPECT_EQ(CloudQueryGetItemArraySize(nullptr), -1);
  // Exports that return a handle or a text pointer signal failure with null rather than with a
  // number.
  EXPECT_EQ(CloudQueryGetItemHandleFromItemArray(nullptr, 0), nullptr);
  EXPECT_EQ(CloudQueryGetItemFileNameAndSize(nullptr, &high, &low), nullptr);
  EXPECT_EQ(CloudQueryGetItemFileInfoApkInfoDownID(nullptr), -1);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoDownID(nullptr), -1);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoLevel(nullptr), -1);
  EXPECT_EQ(CloudQueryGetItemFileInfoTeloInfoScore(nullptr), -1);
  // Nothing was written through the out pointers.
  EXPECT_EQ(buffer[0], u'x');
  // The four text getters share this one length, so a write by any of them shows up here.
  EXPECT_EQ(length, 77);
  EXPECT_EQ(level, 77);
  EXPECT_EQ(high, 77);
  EXPECT_EQ(low, 77u);
  EXPECT_EQ(out, nullptr);
}

TEST(SessionExportsTest, SettersCheckTheirValues) {
  Session session(CloudQueryCreate());
  EXPECT_EQ(CloudQuerySetCloudServer(session.get(), u""), 0);
  // A resource id reads as empty text.
  EXPECT_EQ(CloudQuerySetCloudServer(session.get(), reinterpret_cast<const NimbixChar16*>(7)), 0);
  EXPECT_EQ(CloudQuerySetCloudServer(session.get(), u"http://127.0.0.1:1/q"), 1);
  // An unpaired surrogate cannot be sent faithfully and is refused.
  const NimbixChar16 broken[] = {u'h', 0xD800, 0};
  // 0xD800 is a high surrogate and must be followed by a low one, but the terminator comes next.
  // The leading 'h' keeps the text from being refused merely as empty.
  EXPECT_EQ(CloudQuerySetCloudServer(session.get(), broken), 0);
  // 1 and 13 are the ends of the accepted range, and 0 and 14 in the next loop lie just outside
  // it. The value has a leading blank and trailing letters, and is still accepted.
  for (int option : {1, 2, 9, 13}) {
    EXPECT_EQ(CloudQuerySetRequestHeaderOption(session.get(), option, u" 42abc"), 1) << option;
  }
  for (int option : {0, 14, -1}) {
    EXPECT_EQ(CloudQuerySetRequestHeaderOption(session.get(), option, u"x"), 0) << option;
  }
}

// Needs a process in which the network library has not been loaded, so it must not run after
// NetworkLibraryLoadsOnceWhateverPathComesLater in the same process.
TEST(SessionExportsTest, WithoutTheNetworkLibraryEveryQueryFails) {
  // This process never loads the network library: a missing path changes nothing.
  test::TempDir dir;
  EXPECT_EQ(InitTavrixNetBaseDll(U16(dir.File("missing.so")).c_str()), 0);
  Session session(CloudQueryCreate());
  // A well-formed server is set so that the failing query cannot be put down to a session without
  // one.
  CloudQuerySetCloudServer(session.get(), u"http://127.0.0.1:1/MobiVirusCheck");
  Array array(CloudQueryCreateItemArray());
  EXPECT_EQ(CloudQueryNetQuery(session.get(), array.get(), 500), -1);
}

// The order of the calls is the test: a failed load, a successful one, then two more paths once
// the library is in place. The first call also shows that a failure does not block a later
// attempt.
TEST(SessionExportsTest, NetworkLibraryLoadsOnceWhateverPathComesLater) {
  test::TempDir dir;
  EXPECT_EQ(InitTavrixNetBaseDll(U16(dir.File("missing.so")).c_str()), 0);
  EXPECT_EQ(InitTavrixNetBaseDll(U16(NIMBIX_NETLIB_PATH).c_str()), 1);
  // Loaded: a later path (even a folder that is no library) does not matter.
  EXPECT_EQ(InitTavrixNetBaseDll(U16(dir.path()).c_str()), 1);
  // A path that does not exist still gives 0 after the load, so a result of 0 does not mean that
  // the library is absent.
  EXPECT_EQ(InitTavrixNetBaseDll(U16(dir.File("missing.so")).c_str()), 0);
}

}  // namespace
}  // namespace nimbix::e2e
