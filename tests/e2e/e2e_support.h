// What the end-to-end tests share: the network library loaded once per process, UTF-16 text
// for the C interface, owned handles, and a query session pointed at a CloudFixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nimbix/nimbix.h"
#include "support/cloud_fixture.h"

namespace nimbix::e2e {

std::u16string U16(const std::string& utf8);
std::string Utf8(const NimbixChar16* text, size_t n);

// Loads the network library of this build into the process (once); true when it is loaded.
bool LoadNetworkLibrary();

struct SessionDeleter {
  void operator()(NimbixSessionObject* s) const { CloudQueryDestroy(s); }
};
struct ArrayDeleter {
  void operator()(NimbixItemArrayObject* a) const { CloudQueryDestroyItemArray(a); }
};
struct ItemDeleter {
  void operator()(NimbixItemObject* i) const { CloudQueryDestroyQueryItem(i); }
};
using Session = std::unique_ptr<NimbixSessionObject, SessionDeleter>;
using Array = std::unique_ptr<NimbixItemArrayObject, ArrayDeleter>;
using Item = std::unique_ptr<NimbixItemObject, ItemDeleter>;

// A session posting to url.
Session NewSession(const std::string& url);

// Items as a host builds them. An APK item has an APK part with file type "apk" (sha1_hex,
// when not empty, also gives it a Telo part carrying that SHA-1); a Telo item has only a Telo
// part with path and size.
Item ApkItem(const std::string& path, const std::string& telo_sha1_hex = "");
Item TeloItem(const std::string& path, uint64_t size, const std::string& sha1_hex = "");

// Appends copies of the items to a new array.
Array ArrayOf(const std::vector<Item*>& items);

// The verdict fields of the array's element at index.
struct Verdict {
  int32_t level = 0;
  int32_t sub_level = 0;
  std::string trojan_name, soft_class, desc, ext_info;
  int32_t telo_level = 0;
};
Verdict VerdictAt(NimbixItemArrayHandle array, int index);

// Request-log helpers: the packet version of a log line and the cloud-query parts it carried.
int PacketVersion(const nlohmann::json& line);
nlohmann::json QueryBody(const nlohmann::json& line);

// The mf_sha1 of a fixture APK (from the fixtures' expectation list).
std::string FixtureApk(const std::string& name);
std::string FixtureMfSha1(const std::string& name);

// The Telo digest the sample verdicts know.
inline constexpr char kSampleTelo10[] = "1010101010101010101010101010101010101010";
// The sample verdicts: apksigner_rsa_v1.apk at level 30 (sub-level 2, "Apk.Thirty"),
// jarsigner_ec.apk at level 42 ("Apk.FortyTwo") and kSampleTelo10 at engine level 10
// (sub-level 4, "Telo.Ten"). False when one could not be stored.
bool AddSampleVerdicts(test::CloudFixture* cloud);

// Starts a fresh key for slot 0 of this process, so that the next query exchanges a key.
void ForgetClientKey();

}  // namespace nimbix::e2e
