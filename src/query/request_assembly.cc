#include "query/request_assembly.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mfsha1/evp_digest.h"
#include "mfsha1/file_digest.h"
#include "mfsha1/mf_sha1.h"
#include "platform/file.h"
#include "platform/text.h"
#include "util/allocation_failure.h"
#include "util/ascii.h"

namespace nimbix {

namespace {

using mobile::info::CloudQueryRequestBody_AppInfo;
using mobile::info::CloudQueryRequestBody_VeskInfo;

std::atomic<int32_t> g_query_id{0};

std::string Bytes(const uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

// The manifest SHA-1 and fingerprint block, cached in the item's APK part.
void ApkDigests(CloudQueryRequestBody_AppInfo* part, CQueryItem& item) {
  std::vector<uint8_t> fingerprint;
  if (part->has_cert_fingerprint() &&
      part->cert_fingerprint().size() >= static_cast<size_t>(kFingerprintPartLength)) {
    fingerprint.assign(part->cert_fingerprint().begin(), part->cert_fingerprint().end());
  }
  if (!(part->has_mf_sha1() && part->has_cert_fingerprint())) {
    uint8_t sha1[kMfSha1Length] = {};
    bool ok = false;
    if (item.custom_sha1() != nullptr && item.custom_finger_print() != nullptr) {
      std::copy(item.custom_sha1(), item.custom_sha1() + kMfSha1Length, sha1);
      fingerprint.clear();
      if (item.custom_finger_print_length() > 0) {
        fingerprint.assign(item.custom_finger_print(),
                           item.custom_finger_print() + item.custom_finger_print_length());
      }
      ok = true;
    } else {
      // The fingerprint is computed alongside only while none is known.
      std::vector<uint8_t> computed;
      std::vector<uint8_t>* wanted = fingerprint.empty() ? &computed : nullptr;
      if (item.use_mem() != 0) {
        ok = CalcBufferMfSha1AndFingerprint(item.mem_data(), item.mem_length(), sha1, wanted);
      } else {
        std::u16string path;
        ok = !item.file_path().empty() && platform::Utf8ToUtf16(item.file_path(), &path) &&
             CalcFileMfSha1AndFingerprintW(path.c_str(), sha1, wanted);
      }
      if (ok && wanted != nullptr) fingerprint = std::move(computed);
    }
    if (!ok) return;
    part->set_mf_sha1(Bytes(sha1, sizeof sha1));
    item.apk_info()->set_mf_sha1(Bytes(sha1, sizeof sha1));
    if (!fingerprint.empty() && !item.apk_info()->has_cert_fingerprint()) {
      item.apk_info()->set_cert_fingerprint(Bytes(fingerprint.data(), fingerprint.size()));
    }
  }
  if (!fingerprint.empty())
    part->set_cert_fingerprint(Bytes(fingerprint.data(), fingerprint.size()));
}

// The plain SHA-1 of an ELF file; recomputed by every query.
void ElfDigests(CloudQueryRequestBody_AppInfo* part, CQueryItem& item) {
  std::vector<uint8_t> sha1;
  bool ok;
  if (item.use_mem() != 0) {
    const uint32_t length = item.mem_length() > 0 ? static_cast<uint32_t>(item.mem_length()) : 0;
    ok = CalcBufferSha1AndMd5(item.mem_data(), length, &sha1, nullptr, item.custom_sha1());
  } else {
    ok = CalcFileSha1AndMd5(item.file_path().c_str(), &sha1, nullptr);
  }
  if (!ok || sha1.empty()) return;
  part->set_file_sha1(Bytes(sha1.data(), sha1.size()));
  item.apk_info()->set_file_sha1(Bytes(sha1.data(), sha1.size()));
  if (!part->has_file_size() && !item.file_path().empty()) {
    // The size is asked of the file system even for a memory item; a size that does not fit
    // a non-negative 32-bit number is not sent.
    platform::FileStatus32 status;
    if (platform::GetFileStatus32(item.file_path(), &status) && status.size >= 0) {
      part->set_file_size(status.size);
    }
  }
}

}  // namespace

int32_t NextQueryId() noexcept {
  return static_cast<int32_t>(
      static_cast<uint32_t>(g_query_id.fetch_add(1, std::memory_order_relaxed)) + 1u);
}

void FillApkPart(CloudQueryRequestBody_AppInfo* part, CQueryItem& item) {
  part->MergeFrom(*item.apk_info());
  const int32_t id = NextQueryId();
  part->set_id(id);
  item.apk_info()->set_id(id);
  if (!part->has_file_path() && !item.file_path().empty()) part->set_file_path(item.file_path());

  if (part->has_file_type() && !part->file_type().empty()) {
    if (AsciiEqualsIgnoringCase(part->file_type(), "apk")) {
      ApkDigests(part, item);
    } else if (AsciiEqualsIgnoringCase(part->file_type(), "elf")) {
      ElfDigests(part, item);
    }
  } else if (part->has_aux_int5() || part->has_aux_str6()) {
    ApkDigests(part, item);
  }
}

void FillTeloPart(CloudQueryRequestBody_VeskInfo* part, CQueryItem& item) {
  part->MergeFrom(*item.telo_info());
  const int32_t id = NextQueryId();
  part->set_id(id);
  item.telo_info()->set_id(id);
  if (!part->has_file_path()) part->set_file_path(item.file_path());
  if (!part->has_file_size()) part->set_file_size(item.file_size());
  if (!part->has_file_sha1() && item.file_sha1().size() == 20) {
    part->set_file_sha1(item.file_sha1());
  }
}

void BuildQueryBody(CQueryItemArray& array, mobile::info::CloudQueryRequestBody* body) {
  for (CQueryItem& item : array.items()) {
    if (item.apk_info() != nullptr) FillApkPart(body->add_app_infos(), item);
    if (item.telo_info() != nullptr) FillTeloPart(body->add_vesk_infos(), item);
  }
}

bool BuildQueryRequest(RequestHeaderSettings* settings, CQueryItemArray& array,
                       mobile::info::Request* request) {
  std::unique_ptr<mobile::info::RequestHeader> header = BuildRequestHeader(settings);
  if (header == nullptr) return false;
  request->set_allocated_header(header.release());
  // A part whose file cannot be read is still sent without its digests; a digest that OpenSSL
  // refuses, or a read that failed for want of memory, is no property of the file, and the
  // service would answer for a value never computed, so it fails the query.
  DigestFailureWatch refused;
  AllocationFailureWatch no_memory;
  BuildQueryBody(array, request->mutable_cloud_query_body());
  return !refused.failed() && !no_memory.failed();
}

}  // namespace nimbix
