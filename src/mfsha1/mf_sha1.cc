#include "mfsha1/mf_sha1.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "mfsha1/android_manifest.h"
#include "mfsha1/entry_digests.h"
#include "mfsha1/evp_digest.h"
#include "mfsha1/fingerprint.h"
#include "mfsha1/minizip/zip_entry_stream.h"
#include "util/allocation_failure.h"
#include "util/openssl_error_scope.h"

namespace nimbix {
namespace {

constexpr char kManifestName[] = "meta-inf/manifest.mf";
constexpr char kAndroidManifestName[] = "androidmanifest.xml";

// Names reach the pass already lowered (ASCII letters only).
bool IsName(const std::string& name, const char* lowered) {
  return name == lowered;
}

// What the lists reserve per entry the central directory claims, for at most this many.
constexpr uint64_t kReservedEntries = 1 << 16;
constexpr size_t kReservedNameBytes = 48;
constexpr size_t kReservedDigestBytes = 32;

enum class Step { kContinue, kFail, kDone };

[[nodiscard]] Step ManifestEntry(ZipArchive* archive, ByteStringList* digests) {
  // Streamed, so that a manifest of any size costs no more memory than a small one.
  return ManifestEntryDigests(archive, digests) ? Step::kContinue : Step::kFail;
}

// parsed_blocks counts the signature blocks parsed so far.
[[nodiscard]] Step MetaInfEntry(ZipArchive* archive, const std::string& name,
                                ByteStringList* digests,
                                std::vector<std::vector<uint8_t>>* fingerprints,
                                bool want_fingerprint, int* parsed_blocks) {
  std::string hex;
  if (want_fingerprint && IsSignatureBlockName(name.substr(9))) {
    std::vector<uint8_t> fingerprint;
    bool parsed = false;
    if (SignatureEntrySha1AndFingerprint(archive, &hex, &fingerprint, &parsed) != 0) {
      return Step::kContinue;
    }
    // Each parse costs far more than hashing; overlapping entries could repeat one block
    // tens of thousands of times.
    if (parsed && ++*parsed_blocks > kMaxParsedSignatureBlocks) return Step::kFail;
    if (!fingerprint.empty()) fingerprints->push_back(std::move(fingerprint));
  } else if (EntrySha1Hex(archive, &hex) != 0) {
    return Step::kContinue;  // a damaged entry is left out of the value
  }
  digests->Add(hex);
  return Step::kContinue;
}

[[nodiscard]] Step AndroidManifestEntry(ZipArchive* archive, uint8_t** manifest_data,
                                        int32_t* manifest_length) {
  // Only its soundness counts when it is not handed out: checked streaming, never held.
  if (manifest_data == nullptr)
    return ZipCheckCurrentEntry(archive) ? Step::kContinue : Step::kFail;
  return HandOutAndroidManifest(archive, manifest_data, manifest_length) ? Step::kDone
                                                                         : Step::kFail;
}

}  // namespace

bool FinishMfSha1(ByteStringList* digests, ByteStringList* names, uint8_t result[kMfSha1Length]) {
  digests->Sort();
  names->Sort();
  EvpDigest sha1(EVP_sha1());
  // Tens of thousands of short strings: gathered into larger pieces before hashing.
  std::string staged;
  staged.reserve(64 * 1024);
  bool ok = sha1.ok();
  auto feed = [&](const ByteStringList& list) {
    for (size_t i = 0; i < list.size() && ok; ++i) {
      std::string_view s = list[i];
      if (staged.size() + s.size() > staged.capacity()) {
        ok = sha1.Update(staged.data(), staged.size());
        staged.clear();
      }
      if (s.size() > staged.capacity()) {
        ok = ok && sha1.Update(s.data(), s.size());
      } else {
        staged.append(s.data(), s.size());
      }
    }
  };
  feed(*digests);
  feed(*names);
  ok = ok && sha1.Update(staged.data(), staged.size());
  return ok && sha1.Final(result);
}

bool CalcMfSha1AndFingerprint(ZipArchive* archive, uint8_t result[kMfSha1Length],
                              std::vector<uint8_t>* fingerprint, uint8_t** manifest_data,
                              int32_t* manifest_length) {
  if (archive == nullptr || result == nullptr) return false;
  if ((manifest_data == nullptr) != (manifest_length == nullptr)) return false;
  // Hostile signature blocks make OpenSSL push errors; none of them reach the host's queue.
  OpenSslErrorScope errors;
  // An entry whose digest OpenSSL refuses is not damaged: leaving it out would give another
  // value (or fingerprint) with success, so a failed digest call fails the pass.
  DigestFailureWatch refused;
  // Nor is an entry that could not be read for want of memory.
  AllocationFailureWatch no_memory;
  ByteStringList digests;
  ByteStringList names;
  std::vector<std::vector<uint8_t>> fingerprints;
  const bool want_fingerprint = fingerprint != nullptr;
  int parsed_blocks = 0;
  {
    // Room for what a real APK of this many entries gathers: one name and about one digest
    // value per entry. The count is the archive's own claim, so it is capped; past the cap the
    // lists simply grow.
    const size_t entries =
        static_cast<size_t>(std::min<uint64_t>(ZipEntryCount(archive), kReservedEntries));
    names.Reserve(entries, entries * kReservedNameBytes);
    digests.Reserve(entries + 8, entries * kReservedDigestBytes);
  }

  if (ZipGoToFirstEntry(archive) == UNZ_OK) {
    std::string name;
    do {
      // A record whose name cannot be read is damaged, not an entry without a name.
      if (ZipCurrentEntryName(archive, &name) != UNZ_OK) return false;
      names.Add(name);
      Step step = Step::kContinue;
      if (IsName(name, kManifestName)) {
        step = ManifestEntry(archive, &digests);
      } else if (IsMetaInfName(name)) {
        step =
            MetaInfEntry(archive, name, &digests, &fingerprints, want_fingerprint, &parsed_blocks);
      } else if (IsName(name, kAndroidManifestName)) {
        step = AndroidManifestEntry(archive, manifest_data, manifest_length);
      }
      // Past the inflate budget or the digest-list bound the archive is hostile; no partial
      // value is given for it.
      if (ZipBudgetExceeded(archive) || digests.size() > kMaxDigestStrings) return false;
      if (refused.failed() || no_memory.failed()) return false;
      if (step == Step::kFail) return false;
      if (step == Step::kDone) return true;
    } while (ZipGoToNextEntry(archive) == UNZ_OK);
  } else if (ZipEntryCount(archive) != 0) {
    // Only a directory without entries gives the value of no entries; one whose first record
    // cannot be read is damaged.
    return false;
  }

  uint8_t value[kMfSha1Length];
  if (!FinishMfSha1(&digests, &names, value)) return false;
  std::memcpy(result, value, sizeof(value));
  if (want_fingerprint) {
    std::sort(fingerprints.begin(), fingerprints.end());
    for (const auto& part : fingerprints) {
      fingerprint->insert(fingerprint->end(), part.begin(), part.end());
    }
  }
  return true;
}

namespace {

[[nodiscard]] bool RunPass(ZipArchive* opened, uint8_t result[kMfSha1Length],
                           std::vector<uint8_t>* fingerprint) {
  std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(opened);
  if (archive == nullptr) return false;
  ZipSetInflateBudget(archive.get(), kPassInflateBudget);
  return CalcMfSha1AndFingerprint(archive.get(), result, fingerprint, nullptr, nullptr);
}

}  // namespace

bool CalcFileMfSha1AndFingerprintW(const char16_t* path, uint8_t result[kMfSha1Length],
                                   std::vector<uint8_t>* fingerprint) {
  if (path == nullptr || result == nullptr) return false;
  return RunPass(ZipOpenPathW(path), result, fingerprint);
}

bool CalcFileMfSha1AndFingerprintA(const char* path, uint8_t result[kMfSha1Length],
                                   std::vector<uint8_t>* fingerprint) {
  if (path == nullptr || result == nullptr) return false;
  return RunPass(ZipOpenPathA(path), result, fingerprint);
}

bool CalcBufferMfSha1AndFingerprint(const void* data, int32_t length, uint8_t result[kMfSha1Length],
                                    std::vector<uint8_t>* fingerprint) {
  if (data == nullptr || length <= 0 || result == nullptr) return false;
  return RunPass(ZipOpenMemory(data, length), result, fingerprint);
}

}  // namespace nimbix
