// One file to be judged by the cloud service: its request parts, where its bytes are, the
// digests the host lent, and after a query the service's verdict on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/basetype.pb.h"
#include "proto/cloudquery.pb.h"

namespace nimbix {

class CQueryItem {
 public:
  using ApkPart = mobile::info::CloudQueryRequestBody_AppInfo;
  using TeloPart = mobile::info::CloudQueryRequestBody_VeskInfo;
  using ApkResult = mobile::info::CloudQueryResponseBody_AppInfo;
  using TeloResult = mobile::info::CloudQueryResponseBody_VeskInfo;

  CQueryItem();
  ~CQueryItem();
  // Deep copy: request parts and response copies are duplicated, borrowed pointers copied as
  // pointers. Throws std::bad_alloc when memory runs out.
  CQueryItem(const CQueryItem& other);
  CQueryItem& operator=(const CQueryItem& other);
  CQueryItem(CQueryItem&& other) noexcept;
  CQueryItem& operator=(CQueryItem&& other) noexcept;

  // ---- Request side, set by the host ----
  int32_t query_type() const { return query_type_; }
  void set_query_type(int32_t value) { query_type_ = value; }
  int64_t query_flag() const { return query_flag_; }
  void set_query_flag(int32_t value) { query_flag_ = value; }  // widened with its sign
  int32_t scan_type() const { return scan_type_; }
  void set_scan_type(int32_t value) { scan_type_ = value; }

  // Path, size and memory source name the file. Setting any of them to another value drops
  // the digests cached for the file named before (see DropCachedDigests); setting the same
  // value again keeps them, so a host that repeats its settings does not make every query
  // read the file again.

  // UTF-8 path; the default path of both request parts.
  const std::string& file_path() const { return file_path_; }
  void set_file_path(std::string path) noexcept;

  // The 64-bit file size is high * 2^32 + low; both halves are always written together.
  int32_t file_size_high() const { return file_size_high_; }
  uint32_t file_size_low() const { return file_size_low_; }
  int64_t file_size() const;
  void set_file_size(int32_t high, uint32_t low) noexcept;

  // Memory source: when use_mem() is nonzero the file's bytes are the host's block at
  // mem_data() (borrowed, never freed here), mem_length() bytes long.
  int32_t use_mem() const { return use_mem_; }
  const uint8_t* mem_data() const { return mem_data_; }
  int32_t mem_length() const { return mem_length_; }
  void set_memory_source(int32_t use_mem, const void* data, int32_t length) noexcept;

  // Digests the host lent (borrowed pointers; null when not given). They are the host's word
  // and are only replaced by the host: a new path or a reuse keeps them.
  const uint8_t* custom_sha1() const { return custom_sha1_; }
  const uint8_t* custom_finger_print() const { return custom_finger_print_; }
  int32_t custom_finger_print_length() const { return custom_finger_print_length_; }
  void set_custom_sha1(const uint8_t* sha1) { custom_sha1_ = sha1; }
  void set_custom_digests(const uint8_t* sha1, const uint8_t* finger_print, int32_t length) {
    custom_sha1_ = sha1;
    custom_finger_print_ = finger_print;
    custom_finger_print_length_ = length;
  }

  // The request parts: null until first use. Request assembly caches the digests it computes
  // in them (mf_sha1, cert_fingerprint, file_sha1, file_size) and writes their query ids.
  ApkPart* apk_info() { return apk_info_.get(); }
  const ApkPart* apk_info() const { return apk_info_.get(); }
  TeloPart* telo_info() { return telo_info_.get(); }
  const TeloPart* telo_info() const { return telo_info_.get(); }
  // Creates the part when there is none; null when it cannot be allocated (item unchanged).
  ApkPart* EnsureApkInfo() noexcept;
  TeloPart* EnsureTeloInfo() noexcept;
  // Reuse for another file: replaces the parts named by the flags (present or not) by new
  // empty ones, which drops their cached digests, and when at least one part is named also
  // returns every result field (fileSha1 included) to its fresh-item value, so that nothing
  // the service said about the old file is sent or read as the new file's. Both new parts are
  // made first: when one cannot be allocated nothing changes and the result is false.
  [[nodiscard]] bool ResetParts(bool apk, bool telo) noexcept;
  [[nodiscard]] bool ResetApkInfo() noexcept { return ResetParts(true, false); }
  [[nodiscard]] bool ResetTeloInfo() noexcept { return ResetParts(false, true); }

  // ---- Result side, written by response application ----
  uint8_t can_delete() const { return can_delete_; }
  int32_t can_replace() const { return can_replace_; }

  // The file's 20-byte SHA-1 as the service last reported it; empty before (and after the
  // file source changed).
  const std::string& file_sha1() const { return file_sha1_; }
  std::string* mutable_file_sha1() { return &file_sha1_; }

  int32_t net_level() const { return net_level_; }
  int32_t net_sub_level() const { return net_sub_level_; }
  void set_net_level(int32_t level, int32_t sub_level) {
    net_level_ = level;
    net_sub_level_ = sub_level;
  }

  // Verdict texts, UTF-8.
  const std::string& trojan_name() const { return trojan_name_; }
  const std::string& soft_class() const { return soft_class_; }
  const std::string& ext_info() const { return ext_info_; }
  const std::string& desc() const { return desc_; }
  std::string* mutable_trojan_name() { return &trojan_name_; }
  std::string* mutable_soft_class() { return &soft_class_; }
  std::string* mutable_ext_info() { return &ext_info_; }
  std::string* mutable_desc() { return &desc_; }

  // Copies of the response records that matched the request parts (empty before any).
  const ApkResult& apk_result() const { return apk_result_; }
  ApkResult* mutable_apk_result() { return &apk_result_; }
  const TeloResult& telo_result() const { return telo_result_; }
  TeloResult* mutable_telo_result() { return &telo_result_; }

 private:
  // Forgets what was computed or reported for the file named so far: the digests request
  // assembly cached in the APK part (mf_sha1, cert_fingerprint, file_sha1; no setter writes
  // them) and the reported fileSha1 that the Telo part would carry. Verdicts stay until a
  // query or a reuse replaces them.
  void DropCachedDigests() noexcept;
  // Every result field back to its fresh-item value.
  void ClearResults() noexcept;

  int32_t query_type_ = 0;
  int64_t query_flag_ = 0;
  std::string file_path_;
  uint32_t file_size_low_ = 0;
  int32_t file_size_high_ = 0;
  int32_t use_mem_ = 0;
  const uint8_t* mem_data_ = nullptr;
  int32_t mem_length_ = 0;
  const uint8_t* custom_sha1_ = nullptr;
  const uint8_t* custom_finger_print_ = nullptr;
  int32_t custom_finger_print_length_ = 0;
  std::unique_ptr<ApkPart> apk_info_;
  std::unique_ptr<TeloPart> telo_info_;
  int32_t scan_type_ = 0;
  uint8_t can_delete_ = 0;   // no response field feeds it
  int32_t can_replace_ = 0;  // no response field feeds it
  std::string file_sha1_;
  int32_t net_level_ = -1;
  int32_t net_sub_level_ = 0;
  std::string trojan_name_;
  std::string soft_class_;
  std::string ext_info_;
  std::string desc_;
  ApkResult apk_result_;
  TeloResult telo_result_;
};

}  // namespace nimbix
