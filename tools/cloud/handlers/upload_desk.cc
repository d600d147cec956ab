/*
 * Plans uploads per file, tells clients which chunk to send next and rebuilds the file from the
 * chunks. AnswerToken creates or reuses a plan in the database; AcceptChunks pairs each record
 * with its package and hands it to AcceptOne, which checks the chunk, writes it into a .part file
 * and calls Complete after the last one. Plan, chunk list and part file must agree, so both public
 * methods hold mutex_ throughout and the private ones rely on that lock.
 */
#include "handlers/upload_desk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "handlers/service_error.h"
#include "util/hex.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {

namespace mi = mobile::info;

namespace {

// The one entry of every package archive.
constexpr char kPackageEntry[] = "suspicious";

// Opens without O_TRUNC, since chunks written earlier must survive; O_NOFOLLOW refuses a symbolic
// link at the file's own name. The offset places a chunk correctly even when chunks arrive out of
// order.
bool WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // pwrite may store fewer bytes than asked, so the loop goes on from where it stopped; an error
  // or a zero return ends it and leaves done short.
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first so that the descriptor is released on failure too; an error it reports also
  // counts as a failed write.
  bool ok = ::close(fd) == 0 && done == bytes.size();
  return ok;
}

}  // namespace

UploadDesk::UploadDesk(const ServiceConfig* config, CloudDatabase* db) : config_(config), db_(db) {}

std::string UploadDesk::PartPath(const std::string& sha1_hex) const {
  return (std::filesystem::path(config_->uploads_dir) / (sha1_hex + ".part")).string();
}

std::string UploadDesk::FilePath(const std::string& sha1_hex) const {
  return (std::filesystem::path(config_->uploads_dir) / sha1_hex).string();
}

bool UploadDesk::StartOver(const std::string& sha1_hex) {
  // Chunks are written at their offsets into the part file; bytes of an earlier plan (another
  // announced size) left in it would spoil the reassembled file.
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a first plan passes as well.
  std::filesystem::remove(PartPath(sha1_hex), ec);
  return !ec && db_->ResetChunks(sha1_hex);
}

int32_t UploadDesk::AnswerToken(const mi::TokenRequestBody& request,
                                mi::TokenResponseBody* response, nlohmann::json* notes) {
  std::lock_guard<std::mutex> lock(mutex_);
  *notes = nlohmann::json::array();
  for (const auto& entry : request.app_infos()) {
    // One bad entry voids the whole answer: the records added so far are cleared. Plans already
    // stored for earlier entries stay in the database.
    if (entry.file_sha1().size() != 20 || entry.file_md5().size() != 16) {
      notes->push_back({{"error", "file_sha1 must be 20 bytes and file_md5 16"}});
      response->clear_app_infos();
      return kMalformedRequest;
    }
    // The client describes files in 32 bits; a larger size could not be planned in 32-bit chunk
    // numbers.
    if (entry.file_size() > int64_t{0xFFFFFFFF}) {
      notes->push_back({{"error", "file_size does not fit 32 bits"}});
      response->clear_app_infos();
      return kMalformedRequest;
    }
    std::string sha1 = HexLower(entry.file_sha1());
    std::optional<UploadPlan> plan = db_->FindUpload(sha1);
    int64_t size = entry.file_size();
    // A file the service has not seen, or one announced with another size or MD5, gets a new plan.
    if (!plan ||
        (!plan->complete && (plan->size != size || plan->md5_hex != HexLower(entry.file_md5())))) {
      UploadPlan p;
      p.sha1_hex = sha1;
      p.md5_hex = HexLower(entry.file_md5());
      p.size = size > 0 ? size : 0;
      p.chunk_size = config_->chunk_size;
      // Rounds up: 2,500,000 bytes in chunks of 1,048,576 give 3 chunks. Size 0 gives 0 chunks,
      // and such a file is answered with need_upload false. The divisor comes from the
      // configuration and must not be 0.
      p.chunk_count = static_cast<uint32_t>((p.size + p.chunk_size - 1) / p.chunk_size);
      p.file_path = entry.file_path();
      if (!db_->PutUpload(p) || !StartOver(sha1)) {
        notes->push_back({{"sha1", sha1}, {"error", "cannot store the upload plan"}});
        response->clear_app_infos();
        return kStorageFailure;
      }
      plan = p;
    }
    // Chunk numbers start at 1, so 0 can mean that nothing is missing. With chunks 1 and 3 of 3
    // received, next becomes 2.
    uint32_t next = 0;
    if (!plan->complete && plan->chunk_count > 0) {
      std::set<uint32_t> have = db_->ReceivedChunks(sha1);
      for (uint32_t i = 1; i <= plan->chunk_count; ++i) {
        if (!have.count(i)) {
          next = i;
          break;
        }
      }
    }
    auto* answer = response->add_app_infos();
    answer->set_aux_bytes1("");
    answer->set_need_upload(next != 0);
    answer->set_upload_url(config_->public_url + kChunkUploadPath);
    answer->set_chunk_count(plan->chunk_count);
    // Taken from the plan, not the configuration: chunks already stored were placed by the plan's
    // size, and a changed setting must not shift the offsets of the rest.
    answer->set_chunk_size(plan->chunk_size);
    answer->set_chunk_index(next);
    notes->push_back({{"sha1", sha1},
                      {"need_upload", next != 0},
                      {"complete", plan->complete},
                      {"chunk_index", next},
                      {"chunk_count", plan->chunk_count}});
  }
  return kOk;
}

int32_t UploadDesk::AcceptChunks(const mi::UploadRequestBody& request, bool direct,
                                 const std::vector<std::optional<std::string>>& packages,
                                 nlohmann::json* notes) {
  std::lock_guard<std::mutex> lock(mutex_);
  *notes = nlohmann::json::array();
  size_t next_part = 0;
  int32_t first_error = kOk;
  // A failing record does not stop the later ones. Results 0, 12 and 13 return 12, while the notes
  // hold all three.
  for (const auto& record : request.app_infos()) {
    std::optional<std::string> package;
    nlohmann::json note = nlohmann::json::object();
    int32_t result = kOk;
    if (record.has_chunk_data()) {
      package = record.chunk_data();
    } else if (next_part < packages.size()) {
      package = packages[next_part++];
      // A part that did not open still uses up its place, so the next record without chunk_data
      // gets the part after it.
      if (!package) {
        result = kChunkDataDamaged;
        note["error"] = "file part's container does not open under the request's key";
      }
    } else {
      result = kChunkDataMissing;
      note["error"] = "no chunk data and no file part";
    }
    if (result == kOk) result = AcceptOne(record, direct, package, &note);
    note["result"] = result;
    notes->push_back(note);
    if (first_error == kOk) first_error = result;
  }
  return first_error;
}

// package must hold a value; AcceptChunks calls this only when it does. Checks that need just the
// record and its package come before the database is asked, so a damaged chunk leaves the plan and
// the part file as they were.
int32_t UploadDesk::AcceptOne(const mi::UploadRequestBody::AppInfo& record, bool direct,
                              const std::optional<std::string>& package, nlohmann::json* note) {
  const auto& meta = record.meta_info();
  if (!record.has_meta_info() || meta.file_sha1().size() != 20) {
    (*note)["error"] = "no meta record with a 20-byte file_sha1";
    return kMetaMissing;
  }
  std::string sha1 = HexLower(meta.file_sha1());
  (*note)["sha1"] = sha1;
  (*note)["chunk_index"] = record.chunk_index();
  std::string chunk;
  // The entry may not claim more than the record says the chunk holds: nothing larger is inflated.
  bool too_large = false;
  if (!ReadZipEntry(*package, kPackageEntry, record.chunk_length(), &chunk, &too_large)) {
    (*note)["error"] = too_large ? "package entry is larger than chunk_length"
                                 : "package archive has no readable entry \"suspicious\"";
    return too_large ? kChunkGeometry : kChunkDataDamaged;
  }
  if (record.chunk_md5().size() != 16 || Md5Of(chunk) != record.chunk_md5()) {
    (*note)["error"] = "chunk MD5 differs from chunk_md5";
    return kChunkMd5Mismatch;
  }
  // The limit given to ReadZipEntry stops larger entries; this catches a shorter chunk, an absent
  // length and an empty chunk.
  if (!record.has_chunk_length() || record.chunk_length() != chunk.size() || chunk.empty()) {
    (*note)["error"] = "chunk_length differs from the chunk";
    return kChunkGeometry;
  }

  std::optional<UploadPlan> plan = db_->FindUpload(sha1);
  if (direct) {
    // The direct upload is its own plan: one chunk, the whole file.
    if (!plan || !plan->complete) {
      // An unfinished plan of the same file is replaced here, and StartOver drops the chunks it
      // had collected.
      UploadPlan p;
      p.sha1_hex = sha1;
      p.md5_hex = HexLower(meta.file_md5());
      p.size = meta.has_file_size() ? meta.file_size() : chunk.size();
      p.chunk_size = static_cast<uint32_t>(chunk.size());
      p.chunk_count = 1;
      p.file_path = meta.file_path();
      if (!db_->PutUpload(p) || !StartOver(sha1)) return kStorageFailure;
      plan = p;
    }
  }
  if (!plan) {
    (*note)["error"] = "no upload plan for this file (ask for a token first)";
    return kChunkGeometry;
  }
  // Resending a chunk of a finished file succeeds without touching the disk, so a client that
  // missed the earlier reply can simply repeat its request.
  if (plan->complete) {
    (*note)["complete"] = true;
    return kOk;
  }
  uint32_t index = record.chunk_index();
  if (index < 1 || index > plan->chunk_count ||
      (record.has_chunk_count() && record.chunk_count() != plan->chunk_count)) {
    (*note)["error"] = "chunk_index or chunk_count outside the upload plan";
    return kChunkGeometry;
  }
  // For 2,500,000 bytes in chunks of 1,048,576, chunk 3 starts at 2,097,152 and must hold the
  // remaining 402,848 bytes, while chunks 1 and 2 must be full. The index check above keeps the
  // offset within the planned size, so the subtraction does not wrap.
  uint64_t offset = uint64_t{plan->chunk_size} * (index - 1);
  uint64_t expected =
      std::min<uint64_t>(plan->chunk_size, static_cast<uint64_t>(plan->size) - offset);
  if (chunk.size() != expected) {
    (*note)["error"] = "chunk length " + std::to_string(chunk.size()) + " where the plan expects " +
                       std::to_string(expected);
    return kChunkGeometry;
  }
  // The bytes go to disk before the chunk is recorded; the other order could count a chunk that
  // was never written. Sending a chunk again overwrites the same range.
  if (!WriteAt(PartPath(sha1), offset, chunk) ||
      !db_->AddChunk(sha1, index, offset, static_cast<uint32_t>(chunk.size()),
                     HexLower(record.chunk_md5()))) {
    (*note)["error"] = "cannot store the chunk";
    return kStorageFailure;
  }
  // The set holds distinct chunk numbers, so a repeated chunk cannot complete the file early.
  if (db_->ReceivedChunks(sha1).size() < plan->chunk_count) return kOk;
  return Complete(&*plan, HexLower(meta.file_md5()), note);
}

// md5 is the file_md5 of the record that brought the last chunk, not the one kept in the plan.
int32_t UploadDesk::Complete(UploadPlan* plan, const std::string& md5, nlohmann::json* note) {
  std::string part = PartPath(plan->sha1_hex);
  std::string sha1_bytes, md5_bytes;
  std::error_code ec;
  // The digests are computed from the part file on disk, so they also cover what earlier requests
  // wrote.
  bool read = FileSha1AndMd5(part, &sha1_bytes, &md5_bytes) &&
              std::filesystem::file_size(part, ec) == static_cast<uintmax_t>(plan->size) && !ec;
  if (!read || HexLower(sha1_bytes) != plan->sha1_hex || HexLower(md5_bytes) != md5) {
    // Start over: the next token answer asks for the first chunk again.
    db_->ResetChunks(plan->sha1_hex);
    std::filesystem::remove(part, ec);
    (*note)["error"] = "reassembled file differs from the meta record's SHA-1 or MD5";
    return kFileDigestMismatch;
  }
  std::string final_path = FilePath(plan->sha1_hex);
  // The plan is marked complete only after the rename, so a complete plan points to a file already
  // under its final name.
  std::filesystem::rename(part, final_path, ec);
  if (ec) {
    (*note)["error"] = "cannot keep the reassembled file";
    return kStorageFailure;
  }
  plan->complete = true;
  plan->stored_path = final_path;
  if (!db_->PutUpload(*plan)) return kStorageFailure;
  (*note)["complete"] = true;
  return kOk;
}

}  // namespace nimbix::cloud
