/*
 * Writes the verdicts of a query response back into the items that were queried. Raw bytes are
 * decoded into a Response, its header error code is handed to the caller, and its body's records
 * are matched to items by the ids that request assembly stored in each item's parts. Those ids
 * must therefore still be the ones sent: building another request from the same items first would
 * renumber them and the records would no longer match. Verdicts are staged for the whole array,
 * then committed together.
 */
#include "query/response_application.h"

#include <climits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/envelope.h"

namespace nimbix {

namespace {

using mobile::info::CloudQueryResponseBody;
using mobile::info::CloudQueryResponseBody_AppInfo;
using mobile::info::CloudQueryResponseBody_VeskInfo;

constexpr size_t kSha1Length = 20;

// The first record of each id, so that matching a whole batch stays linear in its size.
template <typename Record>
class FirstById {
 public:
  // The index stores pointers into records, so the response body must outlive it and stay
  // unmodified.
  explicit FirstById(const google::protobuf::RepeatedPtrField<Record>& records) {
    index_.reserve(static_cast<size_t>(records.size()));
    for (const Record& record : records) {
      // With two records of id 7, emplace leaves the first in place; a record without an id can
      // match no item.
      if (record.has_id()) index_.emplace(record.id(), &record);  // keeps the first
    }
  }
  const Record* Find(int32_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<int32_t, const Record*> index_;
};

// One item's verdict fields, staged: every matched item's are built before any item changes,
// so that running out of memory part way through a body leaves all items as they were.
class StagedVerdict {
 public:
  // Seeding from the item's current values means that a field the response omits survives the swap
  // in Commit unchanged.
  explicit StagedVerdict(CQueryItem* item)
      : item_(item),
        file_sha1_(item->file_sha1()),
        net_level_(item->net_level()),
        net_sub_level_(item->net_sub_level()),
        trojan_name_(item->trojan_name()),
        soft_class_(item->soft_class()),
        ext_info_(item->ext_info()),
        desc_(item->desc()) {}

  // Asking for the pointer already marks the result as set, so Commit will then replace the item's
  // own.
  CQueryItem::ApkResult* mutable_apk_result() {
    apk_set_ = true;
    return &apk_result_;
  }
  CQueryItem::TeloResult* mutable_telo_result() {
    telo_set_ = true;
    return &telo_result_;
  }
  std::string* mutable_file_sha1() { return &file_sha1_; }
  int32_t net_level() const { return net_level_; }
  int32_t net_sub_level() const { return net_sub_level_; }
  void set_net_level(int32_t level, int32_t sub_level) {
    net_level_ = level;
    net_sub_level_ = sub_level;
  }
  std::string* mutable_trojan_name() { return &trojan_name_; }
  std::string* mutable_soft_class() { return &soft_class_; }
  std::string* mutable_ext_info() { return &ext_info_; }
  std::string* mutable_desc() { return &desc_; }

  // Moves the staged fields into the item; swaps allocate nothing.
  void Commit() noexcept {
    // The staged results start empty rather than as copies, so an unconditional swap would wipe a
    // result kept from an earlier query.
    if (apk_set_) item_->mutable_apk_result()->Swap(&apk_result_);
    if (telo_set_) item_->mutable_telo_result()->Swap(&telo_result_);
    item_->mutable_file_sha1()->swap(file_sha1_);
    item_->set_net_level(net_level_, net_sub_level_);
    item_->mutable_trojan_name()->swap(trojan_name_);
    item_->mutable_soft_class()->swap(soft_class_);
    item_->mutable_ext_info()->swap(ext_info_);
    item_->mutable_desc()->swap(desc_);
  }

 private:
  // Borrowed: the array must not move or drop its items between staging and Commit.
  CQueryItem* item_;
  bool apk_set_ = false;
  bool telo_set_ = false;
  CQueryItem::ApkResult apk_result_;
  CQueryItem::TeloResult telo_result_;
  std::string file_sha1_;
  int32_t net_level_;
  int32_t net_sub_level_;
  std::string trojan_name_, soft_class_, ext_info_, desc_;
};

void ApplyApkRecord(const CloudQueryResponseBody_AppInfo& a, StagedVerdict& item) {
  *item.mutable_apk_result() = a;
  if (a.has_file_sha1() && a.file_sha1().size() == kSha1Length) {
    *item.mutable_file_sha1() = a.file_sha1();
  }
  // Level and sub-level are updated independently: a staged 10/3 and a record with only level 50
  // give 50/3.
  if (a.has_level()) item.set_net_level(a.level(), item.net_sub_level());
  if (a.has_sub_level()) item.set_net_level(item.net_level(), a.sub_level());
  if (a.has_trojan_name()) *item.mutable_trojan_name() = a.trojan_name();
  if (a.has_ext_info()) *item.mutable_ext_info() = a.ext_info();
  if (a.has_soft_class()) *item.mutable_soft_class() = a.soft_class();
  if (a.has_desc()) *item.mutable_desc() = a.desc();
}

// An APK level below 40 or above 49 keeps priority over the Telo verdict.
bool TeloMayOverride(int32_t level) {
  // So 45 and -1 give way to the Telo verdict, while 10 and 50 do not.
  return level < 0 || (level >= 40 && level <= 49);
}

// Must run after ApplyApkRecord, because it weighs the staged level, which by then includes this
// response's APK level. The Telo result and a 20-byte SHA-1 are stored even when the APK verdict
// wins.
void ApplyTeloRecord(const CloudQueryResponseBody_VeskInfo& v, StagedVerdict& item) {
  *item.mutable_telo_result() = v;
  if (v.has_file_sha1() && v.file_sha1().size() == kSha1Length) {
    *item.mutable_file_sha1() = v.file_sha1();
  }
  if (!v.has_level() || !TeloMayOverride(item.net_level())) return;
  item.set_net_level(v.level(), v.has_sub_level() ? v.sub_level() : item.net_sub_level());
  if (v.has_soft_class()) *item.mutable_soft_class() = v.soft_class();
  if (v.has_trojan_name()) *item.mutable_trojan_name() = v.trojan_name();
  if (v.has_ext_info()) *item.mutable_ext_info() = v.ext_info();
}

}  // namespace

void ApplyQueryBody(const CloudQueryResponseBody& body, CQueryItemArray& array) {
  const FirstById<CloudQueryResponseBody_AppInfo> apk_records(body.app_infos());
  const FirstById<CloudQueryResponseBody_VeskInfo> telo_records(body.vesk_infos());
  std::vector<std::unique_ptr<StagedVerdict>> staged;
  for (CQueryItem& item : array.items()) {
    const CloudQueryResponseBody_AppInfo* a =
        item.apk_info() != nullptr ? apk_records.Find(item.apk_info()->id()) : nullptr;
    const CloudQueryResponseBody_VeskInfo* v =
        item.telo_info() != nullptr ? telo_records.Find(item.telo_info()->id()) : nullptr;
    // An item with no matching record keeps its previous verdict.
    if (a == nullptr && v == nullptr) continue;
    staged.push_back(std::make_unique<StagedVerdict>(&item));
    if (a != nullptr) ApplyApkRecord(*a, *staged.back());
    if (v != nullptr) ApplyTeloRecord(*v, *staged.back());
  }
  // Starts only once every allocation for staging has succeeded.
  for (const auto& verdict : staged) verdict->Commit();
}

int ApplyQueryResponse(const uint8_t* data, size_t length, CQueryItemArray& array,
                       int32_t* query_error) {
  // The upper bound keeps the cast to int32_t below from changing the length. On this return and
  // on a failed decode, *query_error is not written.
  if (data == nullptr || length == 0 || length > static_cast<size_t>(INT32_MAX)) return -1;
  mobile::info::Response response;
  if (!DecodeEnvelope(&response, data, static_cast<int32_t>(length))) return -1;
  return ApplyQueryResponse(response, array, query_error);
}

int ApplyQueryResponse(const mobile::info::Response& response, CQueryItemArray& array,
                       int32_t* query_error) {
  *query_error = response.has_header() ? response.header().error_code() : 0;
  // The error code is already stored here, so a caller can read it even when -1 is returned.
  if (!response.has_cloud_query_body()) return -1;
  ApplyQueryBody(response.cloud_query_body(), array);
  // Counts the items in the array, not the matches: three items with one matching record still
  // return 3.
  return static_cast<int>(array.size());
}

}  // namespace nimbix
