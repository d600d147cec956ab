// The item-array exports: copies on append, growth, borrowed handles and index bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handles.h"
#include "api/query_item_array.h"
#include "nimbix/nimbix.h"

namespace nimbix {
namespace {

// Each test gets an empty array and one item of its own. A test sets fields on the item, appends
// it, and reads the stored element through a handle taken from the array. An append stores a copy,
// so the same item can be changed and appended again, and the item and the array are destroyed
// separately.
class ItemArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    array_ = CloudQueryCreateItemArray();
    item_ = CloudQueryCreateQueryItem();
    // A fatal failure in SetUp skips the test body but not TearDown, so TearDown may be handed a
    // null handle; the destroy exports answer null with 0.
    ASSERT_NE(array_, nullptr);
    ASSERT_NE(item_, nullptr);
  }
  void TearDown() override {
    CloudQueryDestroyQueryItem(item_);
    CloudQueryDestroyItemArray(array_);
  }

  NimbixItemArrayHandle array_ = nullptr;
  NimbixItemHandle item_ = nullptr;
};

// A null array has size -1, which keeps it apart from an empty array, whose size is 0. The last
// check also shows that neither rejected append left an element behind.
TEST_F(ItemArrayTest, NullHandles) {
  EXPECT_EQ(CloudQueryDestroyItemArray(nullptr), 0);
  EXPECT_EQ(CloudQueryAppendItemArray(nullptr, item_), 0);
  EXPECT_EQ(CloudQueryAppendItemArray(array_, nullptr), 0);
  EXPECT_EQ(CloudQueryGetItemArraySize(nullptr), -1);
  EXPECT_EQ(CloudQueryGetItemHandleFromItemArray(nullptr, 0), nullptr);
  EXPECT_EQ(CloudQueryGetItemArraySize(array_), 0);
}

TEST_F(ItemArrayTest, IndexBounds) {
  EXPECT_EQ(CloudQueryGetItemHandleFromItemArray(array_, 0), nullptr);
  for (int i = 0; i < 3; ++i) {
    // The query type tags each element with its index. One item is set to 0, 1 and 2 in turn, so
    // if the array kept a reference instead of a copy, all three elements would read 2.
    ASSERT_EQ(CloudQuerySetItemQueryType(item_, i), 1);
    ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
  }
  ASSERT_EQ(CloudQueryGetItemArraySize(array_), 3);
  struct Case {
    int32_t index;
    int32_t query_type;  // -1: no handle
  };
  // With three elements the valid indexes are 0 to 2. Index 3 is the first one past the end, and
  // the two extremes would catch a bounds test that wraps or drops the sign.
  const Case cases[] = {{-1, -1}, {0, 0}, {2, 2}, {3, -1}, {INT32_MIN, -1}, {INT32_MAX, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    NimbixItemHandle handle = CloudQueryGetItemHandleFromItemArray(array_, c.index);
    if (c.query_type < 0) {
      EXPECT_EQ(handle, nullptr);
    } else {
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(FromHandle(handle)->query_type(), c.query_type);
      EXPECT_NE(handle, item_);  // a copy, not the host's item
    }
  }
}

TEST_F(ItemArrayTest, StorageGrowsByHalfItsCapacity) {
  // The new capacity is the old one plus its half, rounded down, and at least one more: 1 + 0
  // would not grow, so 1 becomes 2; 4 becomes 6, 6 becomes 9, 9 becomes 13 and 13 becomes 19. A
  // repeated number is an append that fitted without a move.
  const size_t expected[] = {1, 2, 3, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13, 19};
  for (size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
    EXPECT_EQ(FromHandle(array_)->capacity(), expected[i]) << "after " << i + 1 << " appends";
    EXPECT_EQ(CloudQueryGetItemArraySize(array_), static_cast<int32_t>(i + 1));
  }
}

TEST_F(ItemArrayTest, HandlesTakenAfterAMoveSeeTheElements) {
  ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item_, u"/first", 0, 1), 1);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);  // capacity 2: full
  // A handle points into the array's storage, so the next append that moves the storage ends its
  // use. From then on this one is compared as an address and not passed to an export.
  NimbixItemHandle before = CloudQueryGetItemHandleFromItemArray(array_, 0);
  ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item_, u"/third", 0, 3), 1);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);  // moves the storage
  NimbixItemHandle after = CloudQueryGetItemHandleFromItemArray(array_, 0);
  EXPECT_NE(after, before);
  EXPECT_STREQ(CloudQueryGetItemFileNameAndSize(after, nullptr, nullptr), "/first");
  EXPECT_STREQ(CloudQueryGetItemFileNameAndSize(CloudQueryGetItemHandleFromItemArray(array_, 2),
                                                nullptr, nullptr),
               "/third");
  // Without a move the handle stays where it was.
  ASSERT_EQ(FromHandle(array_)->capacity(), 3u);
  // The array is full again at three elements. Reserving room for a fourth may itself move the
  // storage, so the handle is taken afresh afterwards; the append that follows then has room and
  // must leave it valid.
  FromHandle(array_)->items().reserve(4);
  after = CloudQueryGetItemHandleFromItemArray(array_, 0);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
  EXPECT_EQ(CloudQueryGetItemHandleFromItemArray(array_, 0), after);
}

TEST_F(ItemArrayTest, ElementsKeepEveryFieldThroughEachMoveOfTheStorage) {
  const uint8_t sha1[20] = {};
  ASSERT_EQ(CloudQuerySetItemQueryType(item_, 4), 1);
  ASSERT_EQ(CloudQuerySetItemQueryFlag(item_, -3), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoScanType(item_, 6), 1);
  // The digests are lent, not copied, so the array must outlive the elements. The second pointer
  // is one byte further on, so that swapping the two would show.
  ASSERT_EQ(CloudQuerySetItemCustomSha1AndCustomFingerPrint(item_, sha1, sha1 + 1, 19), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoVeskBuf(item_, 2, "vb", 2, u"vt"), 1);
  // The exports have no setter for verdict fields, so the test writes them on the object behind
  // the handle, where a query would put its results.
  FromHandle(item_)->set_net_level(50, 1);
  *FromHandle(item_)->mutable_desc() = "verdict";
  FromHandle(item_)->mutable_telo_result()->set_score(77);
  for (int i = 0; i < 10; ++i) {  // the storage moves at 1, 2, 3, 4, 6 and 9 items
    // Path and size differ for each element, from "/a" with 0 to "/j" with 9, so elements that are
    // lost or change places during a move show too. The first element goes through all six moves.
    ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(
                  item_, (u"/" + std::u16string(1, static_cast<char16_t>(u'a' + i))).c_str(), 0, i),
              1);
    ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // The element is reached through a handle taken after the last append, since earlier handles
    // would not have survived the moves.
    const CQueryItem* element = FromHandle(CloudQueryGetItemHandleFromItemArray(array_, i));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->file_path(), "/" + std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(element->file_size_low(), static_cast<uint32_t>(i));
    EXPECT_EQ(element->query_type(), 4);
    EXPECT_EQ(element->query_flag(), -3);
    EXPECT_EQ(element->scan_type(), 6);
    EXPECT_EQ(element->custom_sha1(), sha1);
    EXPECT_EQ(element->custom_finger_print(), sha1 + 1);
    EXPECT_EQ(element->custom_finger_print_length(), 19);
    ASSERT_NE(element->telo_info(), nullptr);
    EXPECT_EQ(element->telo_info()->vesk_buf(), "vb");
    EXPECT_EQ(element->telo_info()->vesk_buf_text(), "vt");
    EXPECT_EQ(element->net_level(), 50);
    EXPECT_EQ(element->net_sub_level(), 1);
    EXPECT_EQ(element->desc(), "verdict");
    EXPECT_EQ(element->telo_result().score(), 77);
  }
}

TEST_F(ItemArrayTest, TwoAppendsOfOneItemGiveIndependentElements) {
  ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item_, u"apk"), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoID(item_, 5), 1);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, item_), 1);
  CQueryItem* first = FromHandle(CloudQueryGetItemHandleFromItemArray(array_, 0));
  CQueryItem* second = FromHandle(CloudQueryGetItemHandleFromItemArray(array_, 1));
  // What a query does to each copy: fresh ids and its own verdict.
  first->apk_info()->set_id(100);
  // Both elements started with Telo id 5 from the host's item. If they shared the part, the second
  // would read 101 below instead of 5.
  first->telo_info()->set_id(101);
  first->mutable_telo_result()->set_id(101);
  *first->mutable_trojan_name() = "one";
  second->apk_info()->set_id(200);
  EXPECT_EQ(second->telo_info()->id(), 5);
  EXPECT_EQ(second->telo_result().id(), 0);
  EXPECT_EQ(second->trojan_name(), "");
  EXPECT_EQ(first->apk_info()->id(), 100);
  EXPECT_NE(first->apk_info(), second->apk_info());
  // The host's item is unchanged by either.
  EXPECT_EQ(FromHandle(item_)->apk_info()->id(), 0);
  EXPECT_EQ(FromHandle(item_)->telo_info()->id(), 5);
}

TEST_F(ItemArrayTest, TheCopyOutlivesTheHostsItem) {
  NimbixItemHandle own = CloudQueryCreateQueryItem();
  ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(own, u"/kept.apk", 1, 2), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoExtString(own, u"ext"), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoVeskBuf(own, 3, "ab", 2, u"t"), 1);
  ASSERT_EQ(CloudQueryAppendItemArray(array_, own), 1);
  // The source is destroyed before anything is read, so the path, the APK part and the Telo part
  // below must belong to the copy. A copy that shared a part would be reading freed memory.
  ASSERT_EQ(CloudQueryDestroyQueryItem(own), 1);
  NimbixItemHandle copy = CloudQueryGetItemHandleFromItemArray(array_, 0);
  int32_t high = 0;
  uint32_t low = 0;
  EXPECT_STREQ(CloudQueryGetItemFileNameAndSize(copy, &high, &low), "/kept.apk");
  EXPECT_EQ(high, 1);
  EXPECT_EQ(low, 2u);
  EXPECT_EQ(FromHandle(copy)->apk_info()->ext_string(), "ext");
  EXPECT_EQ(FromHandle(copy)->telo_info()->vesk_buf(), "ab");
  EXPECT_EQ(FromHandle(copy)->telo_info()->vesk_buf_type(), 3);
  // The copy takes setters like any item.
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoExtString(copy, u"again"), 1);
  EXPECT_EQ(FromHandle(copy)->apk_info()->ext_string(), "again");
}

}  // namespace
}  // namespace nimbix
