// What the APK inspection tests share: running the pass over bytes, the independent model of
// the value, cached signing keys and the fixtures signed by real tools.
#pragma once

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mfsha1/mf_sha1.h"
#include "support/apk_builder.h"
#include "support/temp_dir.h"

namespace nimbix::test {

struct PassResult {
  bool ok = false;
  std::string sha1;         // 20 raw bytes when ok
  std::string fingerprint;  // concatenated 16-byte parts
};

inline PassResult RunPass(const std::string& apk, bool want_fingerprint = true) {
  PassResult r;
  uint8_t value[20] = {};
  std::vector<uint8_t> fingerprint;
  r.ok = CalcBufferMfSha1AndFingerprint(apk.data(), static_cast<int32_t>(apk.size()), value,
                                        want_fingerprint ? &fingerprint : nullptr);
  if (r.ok) {
    r.sha1.assign(reinterpret_cast<char*>(value), 20);
    r.fingerprint.assign(fingerprint.begin(), fingerprint.end());
  }
  return r;
}

// The value from its definition: SHA-1 of the sorted digest strings, then the sorted names.
inline std::string ModelMfSha1(std::vector<std::string> digests, std::vector<std::string> names) {
  std::sort(digests.begin(), digests.end());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& d : digests) all += d;
  for (const auto& n : names) all += n;
  return Sha1(all);
}

// Signers are slow to make; each kind is made once per test program.
inline const TestSigner& CachedSigner(KeyKind kind, int n = 0) {
  static std::map<std::pair<int, int>, TestSigner> cache;
  auto key = std::make_pair(static_cast<int>(kind), n);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, MakeSigner(kind, "signer " + std::to_string(n))).first;
  }
  return it->second;
}

inline std::string FixturePath(const std::string& name) {
  return std::string(NIMBIX_APK_FIXTURES) + "/" + name;
}

struct Fixture {
  std::string file;
  std::string mfsha1_hex;            // from the independent model script
  std::vector<std::string> md5_hex;  // what apksigner printed, one per signer
};

// The fixtures listed in expected_mfsha1.txt with the MD5 digests of their .certs.txt.
inline std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> out;
  std::ifstream list(FixturePath("expected_mfsha1.txt"));
  Fixture f;
  while (list >> f.file >> f.mfsha1_hex) {
    f.md5_hex.clear();
    std::string certs = f.file.substr(0, f.file.size() - 4) + ".certs.txt";
    std::ifstream in(FixturePath(certs));
    std::string line;
    const std::string marker = "certificate MD5 digest: ";
    while (std::getline(in, line)) {
      size_t at = line.find(marker);
      if (at != std::string::npos && line.rfind("Signer #", 0) == 0) {
        f.md5_hex.push_back(line.substr(at + marker.size()));
      }
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace nimbix::test
