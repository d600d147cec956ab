/*
 * Gives the end-to-end tests a C++ layer over the C query interface, the service's request log and
 * the fixture APKs. Text enters as UTF-8, passes through U16 into the C calls and comes back
 * through Utf8, so tests compare plain strings. A test builds items, gathers them with ArrayOf
 * and, after its query, reads an element with VerdictAt. Most C calls are checked with EXPECT, so
 * a failure is recorded in the running test while the helper carries on.
 */
#include "e2e_support.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/text.h"
#include "vproto/key_store.h"

namespace nimbix::e2e {

std::u16string U16(const std::string& utf8) {
  std::u16string out;
  EXPECT_TRUE(platform::Utf8ToUtf16(utf8, &out)) << utf8;
  return out;
}

std::string Utf8(const NimbixChar16* text, size_t n) {
  std::string out;
  // NimbixChar16 is wchar_t on Windows: the same UTF-16 code units.
  EXPECT_TRUE(
      platform::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n), &out));
  return out;
}

bool LoadNetworkLibrary() {
  // The static makes the first call's result final: a failed load is not tried again, and later
  // calls report the same failure.
  static const int32_t loaded = InitTavrixNetBaseDll(U16(NIMBIX_NETLIB_PATH).c_str());
  return loaded == 1;
}

Session NewSession(const std::string& url) {
  Session session(CloudQueryCreate());
  EXPECT_NE(session, nullptr);
  EXPECT_EQ(CloudQuerySetCloudServer(session.get(), U16(url).c_str()), 1);
  return session;
}

Item ApkItem(const std::string& path, const std::string& telo_sha1_hex) {
  Item item(CloudQueryCreateQueryItem());
  const std::u16string p = U16(path);
  CloudQuerySetItemFileInfoFilePathAndSize(item.get(), p.c_str(), 0, 0);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfo(item.get(), p.c_str()), 1);
  EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item.get(), u"apk"), 1);
  if (!telo_sha1_hex.empty()) {
    EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfo(item.get(), p.c_str(), 0, 1,
                                                U16(telo_sha1_hex).c_str(), 0, 0),
              1);
  }
  return item;
}

Item TeloItem(const std::string& path, uint64_t size, const std::string& sha1_hex) {
  Item item(CloudQueryCreateQueryItem());
  const std::u16string p = U16(path);
  const std::u16string hex = U16(sha1_hex);
  // The size goes in as two 32-bit halves, high then low: 5 GiB, 0x140000000, becomes 1 and
  // 0x40000000.
  EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfo(
                item.get(), p.c_str(), static_cast<int32_t>(size >> 32),
                static_cast<uint32_t>(size), sha1_hex.empty() ? nullptr : hex.c_str(), 0, 0),
            1);
  return item;
}

Array ArrayOf(const std::vector<Item*>& items) {
  Array array(CloudQueryCreateItemArray());
  for (Item* item : items) EXPECT_EQ(CloudQueryAppendItemArray(array.get(), item->get()), 1);
  return array;
}

namespace {

using TextGetter = int32_t (*)(NimbixItemHandle, NimbixChar16*, int32_t, int32_t*);

// Asks twice: without a buffer the getter returns 0 and tells the length, then it fills a buffer
// with one unit more for the terminator and returns 1. An empty text therefore still gets a buffer
// of one unit.
std::string Text(NimbixItemHandle item, TextGetter getter) {
  int32_t length = -1;
  EXPECT_EQ(getter(item, nullptr, 0, &length), 0);
  std::basic_string<NimbixChar16> buffer(static_cast<size_t>(length) + 1, 0);
  EXPECT_EQ(getter(item, buffer.data(), length + 1, &length), 1);
  return Utf8(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

Verdict VerdictAt(NimbixItemArrayHandle array, int index) {
  NimbixItemHandle item = CloudQueryGetItemHandleFromItemArray(array, index);
  EXPECT_NE(item, nullptr);
  Verdict v;
  CloudQueryGetItemFileInfoNetLevel(item, &v.level, &v.sub_level);
  v.trojan_name = Text(item, CloudQueryGetItemFileInfoTrojanName);
  v.soft_class = Text(item, CloudQueryGetItemFileInfoSoftClass);
  v.desc = Text(item, CloudQueryGetItemFileInfoDesc);
  v.ext_info = Text(item, CloudQueryGetItemFileInfoExtInfo);
  v.telo_level = CloudQueryGetItemFileInfoTeloInfoLevel(item);
  return v;
}

int PacketVersion(const nlohmann::json& line) {
  // A line without a packet version gives -1, which equals neither of the versions the fault
  // matrix expects, 6 and 11.
  if (!line.contains("packet") || !line["packet"].contains("version")) return -1;
  return line["packet"]["version"].get<int>();
}

nlohmann::json QueryBody(const nlohmann::json& line) {
  if (!line.contains("request") || !line["request"].contains("body")) return nlohmann::json();
  return line["request"]["body"].value("cloud_query_body", nlohmann::json());
}

std::string FixtureApk(const std::string& name) {
  return std::string(NIMBIX_APK_FIXTURES) + "/" + name;
}

std::string FixtureMfSha1(const std::string& name) {
  std::ifstream list(std::string(NIMBIX_APK_FIXTURES) + "/expected_mfsha1.txt");
  std::string file, digest;
  // The list holds pairs of file name and digest separated by white space, and the first match
  // wins. An unreadable list ends the loop at once and is reported as a missing name.
  while (list >> file >> digest) {
    if (file == name) return digest;
  }
  ADD_FAILURE() << "no expected mf_sha1 for " << name;
  return "";
}

bool AddSampleVerdicts(test::CloudFixture* cloud) {
  // The APKs are stored by manifest digest, the Telo sample by file digest. The chain stops at the
  // first verdict that is not stored.
  return cloud->AddVerdict("mf_sha1", FixtureMfSha1("apksigner_rsa_v1.apk"),
                           {"level=30", "sub-level=2", "trojan-name=Apk.Thirty",
                            "soft-class=apk-class", "desc=apk description"}) &&
         cloud->AddVerdict("mf_sha1", FixtureMfSha1("jarsigner_ec.apk"),
                           {"level=42", "trojan-name=Apk.FortyTwo", "desc=forty-two"}) &&
         cloud->AddVerdict(
             "file_sha1", kSampleTelo10,
             {"engine-level=10", "sub-level=4", "trojan-name=Telo.Ten", "soft-class=telo-class"});
}

void ForgetClientKey() {
  // On failure ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_EQ(MarkKeyFresh(0), 1);
}

}  // namespace nimbix::e2e
