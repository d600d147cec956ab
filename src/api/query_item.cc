/*
 * Gives an item its value semantics and keeps what is cached in it tied to the file it names. The
 * path, size and memory setters compare before they store, and a difference goes through
 * DropCachedDigests. ResetParts goes further: it installs empty request parts and calls
 * ClearResults. The item owns its parts, while copies share the borrowed memory and digest
 * pointers. A new field must be added to the copy constructor, the move constructor and the move
 * assignment, and a result field to ClearResults too.
 */
#include "api/query_item.h"

#include <new>
#include <utility>

namespace nimbix {

namespace {

// A null part stays null in the copy, so "no part yet" remains distinct from "empty part". The
// allocation may throw, which only the copying members allow.
template <typename Part>
std::unique_ptr<Part> CopyPart(const std::unique_ptr<Part>& part) {
  return part ? std::make_unique<Part>(*part) : nullptr;
}

// Turns a failed allocation into null, because the callers are noexcept and an escaping exception
// would end the process.
template <typename Part>
std::unique_ptr<Part> NewPart() noexcept {
  try {
    return std::make_unique<Part>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

CQueryItem::CQueryItem() = default;
CQueryItem::~CQueryItem() = default;

CQueryItem::CQueryItem(const CQueryItem& other)
    : query_type_(other.query_type_),
      query_flag_(other.query_flag_),
      file_path_(other.file_path_),
      file_size_low_(other.file_size_low_),
      file_size_high_(other.file_size_high_),
      use_mem_(other.use_mem_),
      mem_data_(other.mem_data_),
      mem_length_(other.mem_length_),
      custom_sha1_(other.custom_sha1_),
      custom_finger_print_(other.custom_finger_print_),
      custom_finger_print_length_(other.custom_finger_print_length_),
      apk_info_(CopyPart(other.apk_info_)),
      telo_info_(CopyPart(other.telo_info_)),
      scan_type_(other.scan_type_),
      can_delete_(other.can_delete_),
      can_replace_(other.can_replace_),
      file_sha1_(other.file_sha1_),
      net_level_(other.net_level_),
      net_sub_level_(other.net_sub_level_),
      trojan_name_(other.trojan_name_),
      soft_class_(other.soft_class_),
      ext_info_(other.ext_info_),
      desc_(other.desc_),
      apk_result_(other.apk_result_),
      telo_result_(other.telo_result_) {}

// Goes through the move assignment, so a field missing there would be lost here as well.
CQueryItem& CQueryItem::operator=(const CQueryItem& other) {
  if (this != &other) {
    CQueryItem copy(other);  // copy first, so a failure leaves this item as it was
    *this = std::move(copy);
  }
  return *this;
}

// Being noexcept lets the vector in CQueryItemArray move its elements when it grows instead of
// copying them. The source keeps its numbers and borrowed pointers, but its parts become null.
CQueryItem::CQueryItem(CQueryItem&& other) noexcept
    : query_type_(other.query_type_),
      query_flag_(other.query_flag_),
      file_path_(std::move(other.file_path_)),
      file_size_low_(other.file_size_low_),
      file_size_high_(other.file_size_high_),
      use_mem_(other.use_mem_),
      mem_data_(other.mem_data_),
      mem_length_(other.mem_length_),
      custom_sha1_(other.custom_sha1_),
      custom_finger_print_(other.custom_finger_print_),
      custom_finger_print_length_(other.custom_finger_print_length_),
      apk_info_(std::move(other.apk_info_)),
      telo_info_(std::move(other.telo_info_)),
      scan_type_(other.scan_type_),
      can_delete_(other.can_delete_),
      can_replace_(other.can_replace_),
      file_sha1_(std::move(other.file_sha1_)),
      net_level_(other.net_level_),
      net_sub_level_(other.net_sub_level_),
      trojan_name_(std::move(other.trojan_name_)),
      soft_class_(std::move(other.soft_class_)),
      ext_info_(std::move(other.ext_info_)),
      desc_(std::move(other.desc_)) {
  // Messages of the lite runtime swap without allocating.
  apk_result_.Swap(&other.apk_result_);
  telo_result_.Swap(&other.telo_result_);
}

// Unlike after move construction, the source ends up holding this item's former response messages,
// since Swap exchanges them.
CQueryItem& CQueryItem::operator=(CQueryItem&& other) noexcept {
  if (this != &other) {
    query_type_ = other.query_type_;
    query_flag_ = other.query_flag_;
    file_path_ = std::move(other.file_path_);
    file_size_low_ = other.file_size_low_;
    file_size_high_ = other.file_size_high_;
    use_mem_ = other.use_mem_;
    mem_data_ = other.mem_data_;
    mem_length_ = other.mem_length_;
    custom_sha1_ = other.custom_sha1_;
    custom_finger_print_ = other.custom_finger_print_;
    custom_finger_print_length_ = other.custom_finger_print_length_;
    apk_info_ = std::move(other.apk_info_);
    telo_info_ = std::move(other.telo_info_);
    scan_type_ = other.scan_type_;
    can_delete_ = other.can_delete_;
    can_replace_ = other.can_replace_;
    file_sha1_ = std::move(other.file_sha1_);
    net_level_ = other.net_level_;
    net_sub_level_ = other.net_sub_level_;
    trojan_name_ = std::move(other.trojan_name_);
    soft_class_ = std::move(other.soft_class_);
    ext_info_ = std::move(other.ext_info_);
    desc_ = std::move(other.desc_);
    apk_result_.Swap(&other.apk_result_);
    telo_result_.Swap(&other.telo_result_);
  }
  return *this;
}

int64_t CQueryItem::file_size() const {
  // The shift is done on an unsigned value, and the low half fills the lower 32 bits: high 1 and
  // low 5 give 4294967301, high -1 and low 0xFFFFFFFF give -1.
  return static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(file_size_high_)) << 32) | file_size_low_);
}

// An existing part is returned with its contents untouched. After a failed allocation the pointer
// is still null, so a later call tries again.
CQueryItem::ApkPart* CQueryItem::EnsureApkInfo() noexcept {
  if (!apk_info_) apk_info_ = NewPart<ApkPart>();
  return apk_info_.get();
}

CQueryItem::TeloPart* CQueryItem::EnsureTeloInfo() noexcept {
  if (!telo_info_) telo_info_ = NewPart<TeloPart>();
  return telo_info_.get();
}

bool CQueryItem::ResetParts(bool apk, bool telo) noexcept {
  // Held in a local first: if the second allocation fails, the early return frees this part and
  // the item still has its old one.
  std::unique_ptr<ApkPart> fresh_apk = apk ? NewPart<ApkPart>() : nullptr;
  if (apk && !fresh_apk) return false;
  std::unique_ptr<TeloPart> fresh_telo = telo ? NewPart<TeloPart>() : nullptr;
  if (telo && !fresh_telo) return false;
  // Nothing from here on can fail. The assignment frees the old part, so pointers obtained earlier
  // from apk_info() or EnsureApkInfo() dangle.
  if (apk) apk_info_ = std::move(fresh_apk);
  if (telo) telo_info_ = std::move(fresh_telo);
  // Resetting one part clears the results of both, because the verdict fields are shared between
  // them.
  if (apk || telo) ClearResults();
  return true;
}

void CQueryItem::set_file_path(std::string path) noexcept {
  // The comparison must come before the move, which leaves path without a dependable value.
  if (path != file_path_) DropCachedDigests();
  file_path_ = std::move(path);
}

void CQueryItem::set_file_size(int32_t high, uint32_t low) noexcept {
  if (high != file_size_high_ || low != file_size_low_) DropCachedDigests();
  file_size_high_ = high;
  file_size_low_ = low;
}

void CQueryItem::set_memory_source(int32_t use_mem, const void* data, int32_t length) noexcept {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Compares address and length, not content: new bytes written into the same block count as the
  // same source.
  if (use_mem != use_mem_ || bytes != mem_data_ || length != mem_length_) DropCachedDigests();
  use_mem_ = use_mem;
  mem_data_ = bytes;
  mem_length_ = length;
}

void CQueryItem::DropCachedDigests() noexcept {
  // Clears single fields instead of replacing the part, so its other fields and pointers to it
  // survive.
  if (apk_info_) {
    apk_info_->clear_mf_sha1();
    apk_info_->clear_cert_fingerprint();
    apk_info_->clear_file_sha1();
  }
  file_sha1_.clear();
}

// These values must match the member initializers in the class, notably -1 and not 0 for
// net_level_.
void CQueryItem::ClearResults() noexcept {
  can_delete_ = 0;
  can_replace_ = 0;
  file_sha1_.clear();
  net_level_ = -1;
  net_sub_level_ = 0;
  trojan_name_.clear();
  soft_class_.clear();
  ext_info_.clear();
  desc_.clear();
  apk_result_.Clear();
  telo_result_.Clear();
}

}  // namespace nimbix
