/*
 * Turns each part of a cloud query into a verdict record. AnswerQuery walks the two part lists,
 * asks the database by digest and copies the verdict found, or the caller's default, into the
 * response. Digests arrive as raw bytes and are looked up as lowercase hex.
 */
#include "handlers/query_answer.h"

#include "util/hex.h"

namespace nimbix::cloud {

namespace mi = mobile::info;

namespace {

// The first digest with a record wins, so a manifest match hides a differing file record. A digest
// of the wrong length is skipped, not treated as an error.
std::optional<Verdict> FindApkVerdict(const mi::CloudQueryRequestBody_AppInfo& part,
                                      CloudDatabase* db) {
  if (part.mf_sha1().size() == 20)
    if (auto v = db->FindVerdict(DigestKind::kMfSha1, HexLower(part.mf_sha1()))) return v;
  const std::string& fp = part.cert_fingerprint();
  if (!fp.empty() && fp.size() % 16 == 0) {
    if (auto v = db->FindVerdict(DigestKind::kCertFingerprint, HexLower(fp))) return v;
    // A 48-byte value is tried whole, then at offsets 0, 16 and 32. With exactly 16 bytes the
    // whole was the only fingerprint, so the loop does not repeat that lookup.
    for (size_t at = 0; fp.size() > 16 && at < fp.size(); at += 16)
      if (auto v = db->FindVerdict(DigestKind::kCertFingerprint, HexLower(fp.substr(at, 16))))
        return v;
  }
  if (part.file_sha1().size() == 20)
    if (auto v = db->FindVerdict(DigestKind::kFileSha1, HexLower(part.file_sha1()))) return v;
  return std::nullopt;
}

}  // namespace

void AnswerQuery(const mi::CloudQueryRequestBody& request, CloudDatabase* db,
                 const Verdict& default_verdict, mi::CloudQueryResponseBody* response) {
  for (const auto& part : request.app_infos()) {
    Verdict v = FindApkVerdict(part, db).value_or(default_verdict);
    auto* a = response->add_app_infos();
    a->set_id(part.id());
    a->set_aux_bytes2("");
    a->set_file_sha1(part.file_sha1());
    a->set_level(v.level);
    a->set_sub_level(v.sub_level);
    a->set_upload_flag(v.upload_flag);
    a->set_soft_class(v.soft_class);
    a->set_trojan_name(v.trojan_name);
    a->set_desc(v.desc);
    a->set_ext_info(v.ext_info);
  }
  for (const auto& part : request.vesk_infos()) {
    std::optional<Verdict> found;
    if (part.file_sha1().size() == 20)
      found = db->FindVerdict(DigestKind::kFileSha1, HexLower(part.file_sha1()));
    Verdict v = found.value_or(default_verdict);
    auto* e = response->add_vesk_infos();
    e->set_id(part.id());
    e->set_file_sha1(part.file_sha1());
    // Engine parts take engine_level and engine_score, where APK parts take level and upload_flag.
    e->set_level(v.engine_level);
    e->set_sub_level(v.sub_level);
    e->set_score(v.engine_score);
    e->set_soft_class(v.soft_class);
    e->set_trojan_name(v.trojan_name);
    e->set_ext_info(v.ext_info);
    e->set_aux_str9(v.desc);
  }
}

}  // namespace nimbix::cloud
