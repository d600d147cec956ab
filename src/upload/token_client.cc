#include "upload/token_client.h"

#include <memory>
#include <vector>

#include "mfsha1/evp_digest.h"
#include "proto/envelope.h"
#include "settings/deployment.h"
#include "upload/source_digests.h"
#include "upload/source_file.h"
#include "upload/upload_job.h"
#include "upload/upload_result.h"
#include "util/allocation_failure.h"

namespace nimbix {

const char kMemoryUploadPath[] = "from_memory_by_kvo";

namespace {

// Fills the request entry that describes the data. False when the data cannot be described
// (unreadable file, no status, empty memory block).
[[nodiscard]] bool BuildTokenEntry(const UploadJob& job, const std::string& source_path,
                                   mobile::info::TokenRequestBody_AppInfo* entry) {
  DataDigests digests;
  int64_t size = 0;
  std::string path;
  if (job.source.uses_memory) {
    if (!job.digests->Buffer(job.source.memory_data, job.source.memory_length, &digests)) {
      return false;
    }
    size = job.source.memory_length;
    path = job.source.memory_alias;
    if (path.empty()) path = kMemoryUploadPath;
  } else {
    if (!job.digests->File(source_path, &digests)) return false;
    int32_t size32 = FileSize32(source_path);
    if (size32 < 0) return false;
    size = size32;
    path = source_path;
  }
  entry->set_file_md5(digests.md5);
  entry->set_file_sha1(digests.sha1);
  entry->set_aux_uint3(3);
  entry->set_maker_domain(settings::kMakerDomain);
  entry->set_file_size(size);
  entry->set_file_path(path);
  entry->set_aux_uint7(2);
  entry->set_aux_uint8(1);
  return true;
}

}  // namespace

CTokenClient::CTokenClient(const UploadJob& job)
    : header_settings_(*job.header_settings),
      token_url_(job.token_server),
      form_poster_(&codec_, job.cancel_flag, *job.key_store) {
  codec_.SetHttpClient(job.codec->GetHttpClient());
}

int32_t RequestUploadToken(const UploadJob& job, CTokenClient& client,
                           const std::string& source_path, TokenRecord* record) {
  mobile::info::TokenRequestBody_AppInfo entry;
  DigestFailureWatch refused;
  AllocationFailureWatch no_memory;
  bool entry_built = BuildTokenEntry(job, source_path, &entry);
  if (job.cancelled()) return kUploadCancelled;
  // Data whose digests OpenSSL refuses, or that could not be read for want of memory, is there
  // all the same: the upload fails as a failed digest step does, rather than ending as if the
  // service wanted nothing.
  if (!entry_built && (refused.failed() || no_memory.failed())) return kUploadDigestFailed;
  if (!entry_built) return 0;

  bool have_record = false;
  TokenRecord made;
  do {
    mobile::info::Request request;
    std::unique_ptr<mobile::info::RequestHeader> header =
        BuildRequestHeader(&client.header_settings());
    if (header == nullptr) break;
    request.set_allocated_header(header.release());
    *request.mutable_token_body()->add_app_infos() = entry;
    std::vector<uint8_t> body;
    if (!EncodeEnvelope(request, &body)) break;

    std::vector<uint8_t> reply;
    if (!client.form_poster().PostForm(client.token_url(), body, {}, &reply,
                                       job.token_timeout_ms)) {
      break;
    }
    mobile::info::Response response;
    if (!DecodeReplyEnvelope(&response, reply)) {
      break;
    }
    *job.last_service_error = response.header().error_code();
    if (response.header().error_code() != 0 || !response.has_token_body() ||
        response.token_body().app_infos_size() == 0) {
      break;
    }
    // Answer i belongs to request entry i; only the first is ever used, and answers beyond
    // the one entry sent have no entry to pair with.
    made.requested_path = entry.file_path();
    made.answer = response.token_body().app_infos(0);
    have_record = true;
  } while (false);

  if (job.cancelled()) return kUploadCancelled;
  if (!have_record) return kUploadFailed;
  *record = std::move(made);
  return 0;
}

}  // namespace nimbix
