// Running out of memory in the item, array and base-URL exports: every failure leaves the
// object as it was. The test replaces the global allocator so that the n-th allocation from a
// chosen moment fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "api/handles.h"
#include "api/query_item_array.h"
#include "config/base_urls.h"
#include "nimbix/nimbix.h"
#include "query/response_application.h"
#include "util/host_block.h"

namespace {

// Counts down allocations while armed; the one that reaches zero fails, and the ones after it
// succeed again.
long g_allocations_left = -1;
// Tells a call that met the planned failure from one that made fewer allocations than the planned
// number. The loops below end on the latter.
bool g_allocation_failed = false;

// With a count of 2 the first allocation lowers it to 1 and passes, the second lowers it to 0 and
// fails, and a third finds 0 and passes. The idle value -1 is caught by the same first test, so it
// is never counted down.
bool NextAllocationFails() {
  if (g_allocations_left <= 0) return false;
  if (--g_allocations_left != 0) return false;
  g_allocation_failed = true;
  return true;
}

// Arms the allocator for one call: allocation number `n` (from 1) inside it fails.
template <typename Call>
auto WithFailingAllocation(long n, Call call) {
  // The flag is cleared before arming so that a failure from an earlier call is not reported
  // again.
  g_allocation_failed = false;
  g_allocations_left = n;
  auto result = call();
  const bool failure_happened = g_allocation_failed;
  // Disarming comes before the return, so that allocations made by the assertions that follow are
  // neither counted nor failed.
  g_allocations_left = -1;
  return std::make_pair(result, failure_happened);
}

}  // namespace

// The standard array and nothrow forms of new forward to this one by default, so they are counted
// too; direct calls to malloc are not. A size of 0 is raised to 1 because malloc(0) may return
// null, which operator new must not do.
void* operator new(std::size_t size) {
  if (NextAllocationFails()) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
// Blocks come from malloc above, so both forms of delete have to give them back with free.
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace nimbix {
namespace {

TEST(AllocationFailure, CreateFunctionsReturnNull) {
  // Checking that the failure happened keeps the null result from passing for some other reason.
  auto item = WithFailingAllocation(1, [] { return CloudQueryCreateQueryItem(); });
  EXPECT_TRUE(item.second);
  EXPECT_EQ(item.first, nullptr);
  auto array = WithFailingAllocation(1, [] { return CloudQueryCreateItemArray(); });
  EXPECT_TRUE(array.second);
  EXPECT_EQ(array.first, nullptr);
}

TEST(AllocationFailure, AnAppendThatCannotGetStorageLeavesTheArrayAsItWas) {
  NimbixItemHandle item = CloudQueryCreateQueryItem();
  // Texts of 100 characters are too long for the storage inside a typical string object, so
  // copying each one needs an allocation that can be made to fail.
  ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item, std::u16string(100, u'p').c_str(), 0, 1),
            1);
  ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoExtString(item, std::u16string(100, u'e').c_str()), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoExtString(item, std::u16string(100, u't').c_str()), 1);
  NimbixItemArrayHandle array = CloudQueryCreateItemArray();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CloudQueryAppendItemArray(array, item), 1);
  ASSERT_EQ(FromHandle(array)->capacity(), 4u);  // full: the next append must move the storage

  int failures = 0;
  // Round n fails the n-th allocation of the append. The rounds go on until n exceeds the number
  // of allocations the append makes; that last round succeeds and is the only one that changes the
  // array, from 4 items to 5.
  for (long n = 1;; ++n) {
    NimbixItemHandle first = CloudQueryGetItemHandleFromItemArray(array, 0);
    auto [result, failed] =
        WithFailingAllocation(n, [&] { return CloudQueryAppendItemArray(array, item); });
    if (!failed) {
      EXPECT_EQ(result, 1);
      break;
    }
    SCOPED_TRACE(n);
    ++failures;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(CloudQueryGetItemArraySize(array), 4);
    EXPECT_EQ(FromHandle(array)->capacity(), 4u);
    // The same handle as before the call, along with the same capacity, shows that the items were
    // not moved.
    EXPECT_EQ(CloudQueryGetItemHandleFromItemArray(array, 0), first);
    EXPECT_EQ(FromHandle(array)->At(3)->apk_info()->ext_string(), std::string(100, 'e'));
  }
  EXPECT_GE(failures, 3);  // the copy's strings, its parts and the new storage
  EXPECT_EQ(CloudQueryGetItemArraySize(array), 5);
  EXPECT_EQ(FromHandle(array)->At(4)->telo_info()->ext_string(), std::string(100, 't'));
  CloudQueryDestroyItemArray(array);
  CloudQueryDestroyQueryItem(item);
}

TEST(AllocationFailure, SettersFailWithoutCreatingParts) {
  const std::u16string text(200, u'x');
  using Setter = int32_t (*)(NimbixItemHandle, const NimbixChar16*);
  const Setter setters[] = {
      &CloudQuerySetItemFileInfoApkInfo, &CloudQuerySetItemFileInfoApkInfoFileType,
      &CloudQuerySetItemFileInfoApkInfoExtString, &CloudQuerySetItemFileInfoTeloInfoExtString};
  for (Setter setter : setters) {
    // A new item for each setter makes sure that no part exists when round 1 starts.
    NimbixItemHandle item = CloudQueryCreateQueryItem();
    auto* query_item = FromHandle(item);
    // The item is kept from round to round, so a part created in a round that failed later is
    // still there in the next one.
    for (long n = 1;; ++n) {
      auto [result, failed] = WithFailingAllocation(
          n, [&] { return setter(item, reinterpret_cast<const NimbixChar16*>(text.c_str())); });
      if (!failed) {
        EXPECT_EQ(result, 1);
        break;
      }
      EXPECT_EQ(result, 0);
      // The conversion comes first; once the part exists only the field store can fail.
      if (n == 1) {
        EXPECT_EQ(query_item->apk_info(), nullptr);
        EXPECT_EQ(query_item->telo_info(), nullptr);
      }
    }
    CloudQueryDestroyQueryItem(item);
  }

  NimbixItemHandle item = CloudQueryCreateQueryItem();
  // A number needs no conversion, so the first allocation is the one for the part itself, and its
  // failure must leave the item without that part.
  auto id = WithFailingAllocation(1, [&] { return CloudQuerySetItemFileInfoApkInfoID(item, 5); });
  EXPECT_TRUE(id.second);
  EXPECT_EQ(id.first, 0);
  EXPECT_EQ(FromHandle(item)->apk_info(), nullptr);
  auto telo =
      WithFailingAllocation(1, [&] { return CloudQuerySetItemFileInfoTeloInfoID(item, 5); });
  EXPECT_EQ(telo.first, 0);
  EXPECT_EQ(FromHandle(item)->telo_info(), nullptr);
  CloudQueryDestroyQueryItem(item);
}

TEST(AllocationFailure, AReallocThatCannotMakeBothPartsChangesNeither) {
  NimbixItemHandle item = CloudQueryCreateQueryItem();
  auto* query_item = FromHandle(item);
  ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item, u"apk"), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoTeloInfoExtString(item, u"telo"), 1);
  const CQueryItem::ApkPart* apk = query_item->apk_info();
  const CQueryItem::TeloPart* telo = query_item->telo_info();
  // These stand for the results of an earlier query. A successful reuse has to clear them to -1
  // and empty, while a failed one has to keep them.
  query_item->set_net_level(70, 1);
  *query_item->mutable_file_sha1() = std::string(20, 'r');
  int failures = 0;
  // Round 1 fails the first new part. Round 2 fails the second, when the first has already been
  // made and must be dropped without replacing the old one. Round 3 meets no failure and swaps
  // both.
  for (long n = 1;; ++n) {
    auto [result, failed] = WithFailingAllocation(
        n, [&] { return CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(item, 1, 1); });
    if (!failed) {
      EXPECT_EQ(result, 1);
      break;
    }
    SCOPED_TRACE(n);
    ++failures;
    EXPECT_EQ(result, 0);
    // Comparing addresses as well as contents also catches a part that was replaced by an equal
    // copy.
    EXPECT_EQ(query_item->apk_info(), apk);
    EXPECT_EQ(query_item->telo_info(), telo);
    EXPECT_EQ(query_item->apk_info()->file_type(), "apk");
    EXPECT_EQ(query_item->telo_info()->ext_string(), "telo");
    EXPECT_EQ(query_item->net_level(), 70);  // the results go only with a reuse that happened
    EXPECT_EQ(query_item->file_sha1().size(), 20u);
  }
  EXPECT_EQ(failures, 2);  // one allocation per new part
  // The parts are new objects, so the fields set on the old ones must be absent.
  EXPECT_FALSE(query_item->apk_info()->has_file_type());
  EXPECT_FALSE(query_item->telo_info()->has_ext_string());
  EXPECT_EQ(query_item->net_level(), -1);
  EXPECT_EQ(query_item->file_sha1(), "");
  CloudQueryDestroyQueryItem(item);
}

TEST(AllocationFailure, ADownPropertyThatCannotBeAllocatedIsNotDelivered) {
  NimbixItemHandle item = CloudQueryCreateQueryItem();
  FromHandle(item)->mutable_telo_result()->set_trojan_name(std::string(100, 'n'));
  // Starting from null lets the failing rounds show that nothing was stored here.
  NimbixChar16* out = nullptr;
  int delivered = 0;
  // The loop ends at the first delivery. The limit of 9 rounds keeps it finite should the call
  // return 0 without a failed allocation, and the check after the loop then reports it.
  for (long n = 1; n < 10 && delivered == 0; ++n) {
    auto [result, failed] = WithFailingAllocation(
        n, [&] { return CloudQueryGetItemFileInfoTeloInfoDownProperty(item, 3, &out); });
    if (failed) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out, nullptr);
    } else {
      delivered = result;
    }
  }
  EXPECT_EQ(delivered, 1);
  ASSERT_NE(out, nullptr);
  // The delivered block belongs to the caller and is released with its own function, not with
  // delete.
  FreeHostBlock(out);
  CloudQueryDestroyQueryItem(item);
}

TEST(AllocationFailure, AStoreThatRunsOutOfMemoryKeepsTheSlot) {
  ASSERT_TRUE(SetBaseUrl(kBaseUrlToken, "http://before/"));
  // At 308 characters the URL is too long to be stored without an allocation.
  std::u16string url = u"http://" + std::u16string(300, u'a') + u"/";
  for (long n = 1;; ++n) {
    auto [result, failed] = WithFailingAllocation(
        n, [&] { return GetOrSetCurrentBaseUrl(url.data(), 0, kBaseUrlToken, 1); });
    std::string slot;
    ASSERT_TRUE(GetBaseUrl(kBaseUrlToken, &slot));
    if (!failed) {
      EXPECT_EQ(result, 1);
      // Bytes can be compared with UTF-16 units here because the URL is plain ASCII, one byte for
      // each unit.
      EXPECT_EQ(slot.size(), url.size());
      break;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(slot, "http://before/");
  }
  // The slot is shared by the whole process and no fixture resets it here, so the test restores
  // the default itself.
  ASSERT_TRUE(SetBaseUrl(kBaseUrlToken, DefaultBaseUrl(kBaseUrlToken)));
}

// A reply is applied to all items or to none: running out of memory at the second item must not
// leave the first with its new verdict while the query fails.
TEST(AllocationFailure, AReplyThatCannotBeAppliedWhollyChangesNoItem) {
  NimbixItemArrayHandle array = CloudQueryCreateItemArray();
  for (int32_t id : {1, 2}) {
    NimbixItemHandle item = CloudQueryCreateQueryItem();
    ASSERT_EQ(CloudQuerySetItemFileInfoApkInfoID(item, id), 1);
    ASSERT_EQ(CloudQueryAppendItemArray(array, item), 1);
    // The array holds its own copy, so the original can go at once.
    CloudQueryDestroyQueryItem(item);
  }
  mobile::info::CloudQueryResponseBody body;
  // The identifiers match those of the two items. Item 1 is to get level 31 and a name of 100
  // times 'b', item 2 level 32 and 100 times 'c', so a mix-up between them would show.
  for (int32_t id : {1, 2}) {
    auto* record = body.add_app_infos();
    record->set_id(id);
    record->set_level(30 + id);
    record->set_trojan_name(std::string(100, static_cast<char>('a' + id)));
    record->set_desc(std::string(100, 'd'));
  }
  CQueryItemArray& items = *FromHandle(array);
  int failures = 0;
  for (long n = 1;; ++n) {
    auto [applied, failed] = WithFailingAllocation(n, [&] {
      // ApplyQueryBody reports lack of memory by throwing. Catching inside the call turns that
      // into a result and lets WithFailingAllocation go on to disarm the allocator.
      try {
        ApplyQueryBody(body, items);
        return true;
      } catch (const std::bad_alloc&) {
        return false;
      }
    });
    if (!failed) {
      EXPECT_TRUE(applied);
      break;
    }
    SCOPED_TRACE(n);
    ++failures;
    EXPECT_FALSE(applied);
    // Both items must still look unqueried, with level -1, no name and no result record, whichever
    // allocation failed.
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(items.At(i)->net_level(), -1);
      EXPECT_EQ(items.At(i)->trojan_name(), "");
      EXPECT_FALSE(items.At(i)->apk_result().has_id());
    }
  }
  EXPECT_GE(failures, 4);  // each item's record copy and texts
  // One field of each item is enough to show that the last round reached both.
  EXPECT_EQ(items.At(0)->net_level(), 31);
  EXPECT_EQ(items.At(1)->trojan_name(), std::string(100, 'c'));
  CloudQueryDestroyItemArray(array);
}

}  // namespace
}  // namespace nimbix
