#include "upload/file_upload.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "mfsha1/evp_digest.h"
#include "platform/file.h"
#include "proto/envelope.h"
#include "upload/chunk_package.h"
#include "upload/form_poster.h"
#include "upload/source_digests.h"
#include "upload/source_file.h"
#include "upload/token_client.h"
#include "upload/upload_job.h"
#include "upload/upload_result.h"
#include "util/allocation_failure.h"
#include "util/ascii.h"
#include "vproto/http_client.h"
#include "vproto/v11.h"

namespace nimbix {
namespace {

using mobile::info::UploadRequestBody_AppMetaInfo;

void SetApkFacts(const ApkFacts& facts, UploadRequestBody_AppMetaInfo* meta) {
  if (!facts.fingerprints.empty()) meta->set_cert_fingerprint(facts.fingerprints);
  meta->set_mf_sha1(facts.mf_sha1);
}

// Meta of the file the host named beside its memory block.
[[nodiscard]] int32_t BuildOriginMeta(const UploadJob& job, const std::string& source_path,
                                      UploadRequestBody_AppMetaInfo* meta) {
  DataDigests digests;
  if (!job.digests->File(source_path, &digests)) return kUploadDigestFailed;
  if (job.mode == kApkUploadMode) {
    ApkFacts facts;
    if (!job.digests->FileApk(source_path, &facts)) return kUploadDigestFailed;
    SetApkFacts(facts, meta);
  }
  meta->set_upload_mode(static_cast<uint32_t>(job.mode));
  meta->set_file_md5(digests.md5);
  meta->set_file_sha1(digests.sha1);
  meta->set_file_path(source_path);
  return 0;
}

// Meta of the data itself: the memory block, or the file at the requested path.
[[nodiscard]] int32_t BuildMainMeta(const UploadJob& job, const std::string& requested_path,
                                    UploadRequestBody_AppMetaInfo* meta) {
  meta->set_upload_mode(static_cast<uint32_t>(job.mode));
  DataDigests digests;
  bool ok = job.source.uses_memory
                ? job.digests->Buffer(job.source.memory_data, job.source.memory_length, &digests)
                : job.digests->File(requested_path, &digests);
  if (!ok) return kUploadDigestFailed;
  meta->set_file_md5(digests.md5);
  meta->set_file_sha1(digests.sha1);
  std::string utf8;
  if (!NarrowToUtf8(requested_path, &utf8)) return kUploadDigestFailed;
  meta->set_file_path(utf8);
  meta->set_file_size(job.source.uses_memory ? job.source.memory_length
                                             : static_cast<uint32_t>(FileSize32(requested_path)));
  if (job.mode == kApkUploadMode) {
    ApkFacts facts;
    // Data that is no readable APK is sent without APK facts; facts that OpenSSL refused to
    // compute, or that could not be read for want of memory, fail the step like the digests
    // above.
    DigestFailureWatch refused;
    AllocationFailureWatch no_memory;
    bool have = job.source.uses_memory ? job.digests->BufferApk(job.source.memory_data,
                                                                job.source.memory_length, &facts)
                                       : job.digests->FileApk(requested_path, &facts);
    if (!have && (refused.failed() || no_memory.failed())) return kUploadDigestFailed;
    if (have) SetApkFacts(facts, meta);
    meta->set_option_809(job.apk_number);
    if (!job.apk_texts[0].empty()) meta->set_option_810(job.apk_texts[0]);
    if (!job.apk_texts[1].empty()) meta->set_option_811(job.apk_texts[1]);
    if (!job.apk_texts[2].empty()) meta->set_option_812(job.apk_texts[2]);
    if (!job.apk_texts[3].empty()) meta->set_option_813(job.apk_texts[3]);
  }
  return 0;
}

bool SameFile(const SourceFileStat& a, const SourceFileStat& b) {
  return a.size == b.size && a.mtime == b.mtime && a.mtime_nsec == b.mtime_nsec &&
         a.ctime == b.ctime && a.ctime_nsec == b.ctime_nsec && a.device == b.device &&
         a.inode == b.inode;
}

// Whether prepared holds the package of this chunk of the source as it is now.
bool Fits(const UploadJob& job, const PreparedChunk* prepared, uint32_t index, uint32_t chunk_size,
          const ChunkDescriptor& chunk) {
  if (prepared == nullptr || !prepared->ready || prepared->index != index ||
      prepared->chunk_size != chunk_size || prepared->chunk.offset != chunk.offset ||
      prepared->chunk.length != chunk.length || prepared->chunk.source_path != chunk.source_path) {
    return false;
  }
  if (job.source.uses_memory) return true;
  SourceFileStat now;
  return prepared->source_known && StatNarrowPath(chunk.source_path, &now) &&
         SameFile(now, prepared->source);
}

// Packages the chunk, or takes the prepared package of it, and puts it into the record.
[[nodiscard]] int32_t AddPackage(const UploadJob& job, const ChunkDescriptor& chunk,
                                 UploadRecord* record, ChunkPackage* prepared = nullptr) {
  ChunkPackage package;
  if (prepared != nullptr) {
    package = std::move(*prepared);
  } else if (!PackageChunk(job, chunk, &package)) {
    return kUploadPackageFailed;
  }
  record->info.set_chunk_md5(package.md5);
  if (package.package_name.empty()) {
    record->info.set_chunk_data(std::move(package.in_message));
  } else {
    record->package_name = std::move(package.package_name);
    record->held = std::move(package.held);
  }
  return 0;
}

// A record that will not be posted takes its package file along.
void DropPackage(const UploadRecord& record) {
  // Best effort: the work folder goes, with what is left in it, on release.
  if (!record.package_name.empty() && !record.held.held()) {
    (void)platform::RemoveFile(record.package_name);
  }
}

// Whether the data can be read: a regular file that opens, or a memory block that holds
// bytes. Anything else would be described to the service as if it did not want it (an entry
// that cannot be built), so it ends the upload with -2 before any post instead.
[[nodiscard]] int32_t CheckSource(const UploadJob& job, const std::string& source_path) {
  if (job.source.uses_memory) {
    if (job.source.memory_data == nullptr || job.source.memory_length == 0) return kUploadNoData;
    // The file named beside the block is read for its own description: it must not be
    // something that blocks a read or is no file at all.
    SourceFileStat st;
    if (!source_path.empty() && StatNarrowPath(source_path, &st) &&
        !IsReadableRegularFile(source_path)) {
      return kUploadNoData;
    }
    return 0;
  }
  SourceFileStat st;
  if (!StatNarrowPath(source_path, &st) || !st.is_regular || st.size == 0) return kUploadNoData;
  // The token request describes the file with a 32-bit size. Without one it could not be
  // described, and the exchange would end as if the service wanted nothing: report it as the
  // failure it is instead.
  if (st.size > static_cast<uint64_t>(INT32_MAX)) return kUploadDigestFailed;
  return IsReadableRegularFile(source_path) ? 0 : kUploadNoData;
}

// Chunk `index` (from 1) of the source under chunks of `chunk_size` bytes: false when the
// source's size cannot be had or the chunk starts at or past its end (it holds nothing to send).
bool ChunkOfSource(const UploadJob& job, const std::string& requested_path, uint32_t chunk_size,
                   uint32_t index, ChunkDescriptor* chunk) {
  uint64_t size = 0;
  if (job.source.uses_memory) {
    size = job.source.memory_length;
  } else {
    int32_t size32 = FileSize32(requested_path);
    if (size32 < 0) return false;
    size = static_cast<uint64_t>(size32);
  }
  // In 64 bits: a product of 2^32 or more must not wrap to an offset inside the data.
  const uint64_t offset = static_cast<uint64_t>(chunk_size) * (index - 1);
  if (index == 0 || offset >= size) return false;
  const uint64_t length = std::min<uint64_t>(size - offset, chunk_size);
  *chunk = ChunkDescriptor{requested_path, offset, static_cast<int32_t>(length)};
  return true;
}

}  // namespace

int32_t BuildUploadRecord(const UploadJob& job, const TokenRecord& record,
                          UploadRecord* upload_record, PreparedChunk* prepared) {
  const mobile::info::TokenResponseBody_AppInfo& answer = record.answer;
  if (answer.chunk_index() == 0) return kUploadChunkZero;
  mobile::info::UploadRequestBody_AppInfo& info = upload_record->info;

  if (!record.source_path.empty() &&
      !AsciiEqualsIgnoringCase(record.source_path, record.requested_path)) {
    int32_t r = BuildOriginMeta(job, record.source_path, info.mutable_origin_meta_info());
    if (r != 0) return r;
  }
  int32_t r = BuildMainMeta(job, record.requested_path, info.mutable_meta_info());
  if (r != 0) return r;
  info.set_chunk_index(answer.chunk_index());
  info.set_chunk_count(answer.chunk_count());

  ChunkDescriptor chunk;
  if (!ChunkOfSource(job, record.requested_path, answer.chunk_size(), answer.chunk_index(),
                     &chunk)) {
    return kUploadNoData;
  }
  info.set_chunk_length(static_cast<uint32_t>(chunk.length));

  const bool fits = Fits(job, prepared, answer.chunk_index(), answer.chunk_size(), chunk);
  return AddPackage(job, chunk, upload_record, fits ? &prepared->package : nullptr);
}

int32_t BuildDirectRecord(const UploadJob& job, const std::string& source_path,
                          UploadRecord* upload_record) {
  DataDigests digests;
  if (!job.digests->File(source_path, &digests)) return kUploadDigestFailed;
  int32_t size = FileSize32(source_path);
  // A file that a 32-bit size cannot describe cannot be sent as one chunk either.
  if (size < 0) return kUploadDigestFailed;
  std::string utf8;
  if (!NarrowToUtf8(source_path, &utf8)) return kUploadDigestFailed;

  mobile::info::UploadRequestBody_AppInfo& info = upload_record->info;
  UploadRequestBody_AppMetaInfo* meta = info.mutable_meta_info();
  meta->set_upload_mode(static_cast<uint32_t>(job.mode));
  meta->set_file_md5(digests.md5);
  meta->set_file_sha1(digests.sha1);
  meta->set_file_path(utf8);
  meta->set_file_size(static_cast<uint32_t>(size));
  info.set_chunk_index(1);
  info.set_chunk_length(static_cast<uint32_t>(size));
  info.set_chunk_count(1);

  ChunkDescriptor chunk{source_path, 0, size, /*file_only=*/true};
  return AddPackage(job, chunk, upload_record);
}

int32_t PostUpload(const UploadJob& job, const std::string& url,
                   const std::vector<UploadRecord>& records, int32_t* service_code) {
  // The package files hold the user's data and are never posted twice: they go on every way
  // out, a request that cannot be built or a post that fails before its containers included.
  struct Sweep {
    const std::vector<UploadRecord>& records;
    ~Sweep() {
      for (const UploadRecord& record : records) DropPackage(record);
    }
  } sweep{records};
  std::vector<uint8_t> body;
  std::vector<FormFile> files;
  {
    mobile::info::Request request;
    std::unique_ptr<mobile::info::RequestHeader> header = BuildRequestHeader(job.header_settings);
    if (header == nullptr) return kUploadBuildFailed;
    request.set_allocated_header(header.release());
    mobile::info::UploadRequestBody* upload = request.mutable_upload_body();
    for (const UploadRecord& record : records) {
      *upload->add_app_infos() = record.info;
      if (record.package_name.empty()) continue;
      FormFile file;
      file.name = record.package_name;
      file.bytes = record.held.bytes.get();
      file.size = record.held.size;
      files.push_back(std::move(file));
    }
    if (!EncodeEnvelope(request, &body) || body.empty()) return kUploadBuildFailed;
  }
  std::vector<uint8_t> reply;
  if (!job.form_poster->PostFormFiles(url, body, files, &reply, job.upload_timeout_ms)) {
    return kUploadPostFailed;
  }
  mobile::info::Response response;
  if (!DecodeReplyEnvelope(&response, reply)) {
    *service_code = -1;
    return kUploadFailed;
  }
  *service_code = response.header().error_code();
  return response.header().error_code() == 0 ? 0 : kUploadFailed;
}

namespace {

// What the sent work of the HTTP client needs: the job and the chunk to make ready.
struct NextChunk {
  const UploadJob* job;
  PreparedChunk* prepared;
};

void PrepareNextChunk(void* context) noexcept {
  auto* next = static_cast<NextChunk*>(context);
  PreparedChunk* prepared = next->prepared;
  // A post repeated under a renewed key reports its request sent once more.
  if (prepared->ready) return;
  try {
    if (!next->job->source.uses_memory) {
      prepared->source_known = StatNarrowPath(prepared->chunk.source_path, &prepared->source);
      if (!prepared->source_known) return;
    }
    ChunkPackage package;
    if (!PackageChunk(*next->job, prepared->chunk, &package)) return;
    if (!package.package_name.empty() && !package.held.held()) {
      // No memory for it: a package file made ahead would only be one more file to remove.
      (void)platform::RemoveFile(package.package_name);
      return;
    }
    prepared->package = std::move(package);
    prepared->ready = true;
  } catch (...) {
    // Made ahead only: the next cycle packages the chunk itself.
  }
}

// The chunk after the one the answer names, when the service asks for chunks in order; null
// when there is none or the two packages would not fit the bound together.
std::unique_ptr<PreparedChunk> PlanNextChunk(const UploadJob& job, const TokenRecord& record) {
  const mobile::info::TokenResponseBody_AppInfo& answer = record.answer;
  if (answer.chunk_index() == 0 || answer.chunk_index() >= answer.chunk_count()) return nullptr;
  ChunkDescriptor chunk;
  if (!ChunkOfSource(job, record.requested_path, answer.chunk_size(), answer.chunk_index() + 1,
                     &chunk)) {
    return nullptr;
  }
  const auto length = static_cast<uint32_t>(chunk.length);
  // The current chunk's package is held until its post is over: the two together stay within
  // the bound (an archive carried inside the message needs less room than a held one).
  if (HeldPackageCapacity(answer.chunk_size()) + HeldPackageCapacity(length) >
      job.held_package_limit) {
    return nullptr;
  }
  std::unique_ptr<PreparedChunk> prepared(new (std::nothrow) PreparedChunk);
  if (!prepared) return nullptr;
  prepared->index = answer.chunk_index() + 1;
  prepared->chunk_size = answer.chunk_size();
  prepared->chunk = std::move(chunk);
  return prepared;
}

}  // namespace

int32_t RunTokenUpload(const UploadJob& job, UploadOutputs* outputs) {
  const std::string source_path = job.source.path;
  const std::string token_path = job.source.uses_memory ? std::string() : source_path;
  // Result 0 means the service confirmed the whole data: the last chunk it asked for was
  // answered without error, or it answered that it needs nothing more. Any other end is the
  // failure of the step that ended the upload, even after earlier chunks arrived, since the
  // service then holds only part of the file.
  uint32_t uploaded = 0;
  // Made during the last post, for the chunk the service was expected to ask for next.
  std::unique_ptr<PreparedChunk> prepared;
  for (;;) {
    // Checked in every cycle: a source that vanished or changed kind since the last chunk
    // would otherwise read as an answer that wants nothing.
    int32_t r = CheckSource(job, source_path);
    if (r != 0) return r;
    TokenRecord record;
    {
      CTokenClient client(job);
      r = RequestUploadToken(job, client, token_path, &record);
    }
    outputs->token_result = r;
    if (r != 0) return job.cancelled() ? kUploadCancelled : r;
    outputs->upload_wanted = record.answer.need_upload() ? 1 : 0;
    if (!record.answer.need_upload()) return 0;
    if (job.upload_url_override) record.answer.set_upload_url(job.upload_url);
    record.source_path = source_path;

    UploadRecord upload_record;
    r = BuildUploadRecord(job, record, &upload_record, prepared.get());
    prepared.reset();
    if (r != 0) {
      // After earlier chunks the outputs would still show the last post's success: make them
      // show that this chunk was not sent.
      if (uploaded > 0) {
        outputs->upload_result = r;
        outputs->service_code = 0;
      }
      return r;
    }
    if (job.cancelled()) {
      DropPackage(upload_record);
      return kUploadCancelled;
    }
    outputs->service_code = 0;
    std::vector<UploadRecord> records;
    records.push_back(std::move(upload_record));
    // While the service works on this chunk, the next one is made ready on this thread.
    prepared = PlanNextChunk(job, record);
    IHttpClient* client = job.codec->GetHttpClient();
    NextChunk next{&job, prepared.get()};
    if (prepared != nullptr && client != nullptr) client->SetSentWork(&PrepareNextChunk, &next);
    r = PostUpload(job, record.answer.upload_url(), records, &outputs->service_code);
    if (client != nullptr) client->SetSentWork(nullptr, nullptr);
    outputs->upload_result = r;
    // A cancel aborts the running post; report it as the cancel it is.
    if (r != 0) return job.cancelled() ? kUploadCancelled : r;
    ++uploaded;
    if (uploaded >= record.answer.chunk_count()) return 0;
  }
}

int32_t RunDirectUpload(const UploadJob& job) {
  const std::string source_path = job.source.path;
  // The file at the source path is what a direct upload sends, whatever the memory source.
  SourceFileStat st;
  if (StatNarrowPath(source_path, &st) && !IsReadableRegularFile(source_path)) {
    return kUploadNoData;
  }
  std::vector<UploadRecord> records(1);
  int32_t r = BuildDirectRecord(job, source_path, &records[0]);
  if (r != 0) return r;
  if (job.cancelled()) {
    DropPackage(records[0]);
    return kUploadCancelled;
  }
  int32_t service_code = 0;
  r = PostUpload(job, job.direct_url, records, &service_code);
  if (r != 0 && job.cancelled()) return kUploadCancelled;
  return r;
}

}  // namespace nimbix
