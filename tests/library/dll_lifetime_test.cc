// Nimbix.dll loaded, used from several threads and unloaded, twice in one process, as a host
// does. OpenSSL's clean-up belongs to the DLL's own exit table and its per-thread state is
// dropped as each thread ends; a clean-up left in the process-wide table would run after
// FreeLibrary and fault at exit, which the Wine runner reports as a failure even when the
// exit code is 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/apk_builder.h"

namespace nimbix::test {
namespace {

using CalcBufferFn = int32_t (*)(const void*, int32_t, uint8_t*, uint32_t, uint8_t**, int32_t*);
using FreeDataFn = int32_t (*)(void*);

const std::string kDll = NIMBIX_DLL_PATH;

std::wstring WidePath(const std::string& path) {
  std::wstring wide(path.begin(), path.end());  // the build tree's path is ASCII
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// The MF SHA-1 and fingerprint of an APK, computed inside the DLL on a thread of its own.
struct Digests {
  int32_t result = 0;
  std::string sha1;
  int32_t fingerprint_length = 0;
};

Digests DigestsOnAThread(HMODULE dll, const std::string& apk) {
  auto calc = reinterpret_cast<CalcBufferFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CloudQueryCalcBufferMfSha1AndFingerprint")));
  auto free_data =
      reinterpret_cast<FreeDataFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ApkFreeData")));
  Digests digests;
  if (calc == nullptr || free_data == nullptr) return digests;
  std::thread worker([&] {
    uint8_t sha1[20] = {};
    uint8_t* fingerprint = nullptr;
    digests.result = calc(apk.data(), static_cast<int32_t>(apk.size()), sha1, sizeof sha1,
                          &fingerprint, &digests.fingerprint_length);
    digests.sha1.assign(reinterpret_cast<const char*>(sha1), sizeof sha1);
    if (fingerprint != nullptr) free_data(fingerprint);
  });
  worker.join();
  return digests;
}

TEST(DllLifetime, LoadsWorksOnThreadsAndUnloadsTwice) {
  ApkSpec spec;
  spec.files = SamplePayload();
  const std::string apk =
      ZipBuilder().AddAll(SignedApkEntries(spec, {MakeSigner(KeyKind::kRsa, "lifetime")})).Build();
  ASSERT_FALSE(apk.empty());

  std::string first_sha1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HMODULE dll = LoadLibraryW(WidePath(kDll).c_str());
    ASSERT_NE(dll, nullptr) << kDll << ": error " << GetLastError();
    for (int call = 0; call < 3; ++call) {
      const Digests digests = DigestsOnAThread(dll, apk);
      EXPECT_EQ(digests.result, 1);
      EXPECT_EQ(digests.fingerprint_length, 16);
      if (first_sha1.empty()) first_sha1 = digests.sha1;
      EXPECT_EQ(digests.sha1, first_sha1);
    }
    ASSERT_TRUE(FreeLibrary(dll));
    // Unloaded for real: nothing else holds a reference that would hide a late exit handler.
    EXPECT_EQ(GetModuleHandleW(L"Nimbix.dll"), nullptr);
  }
}

}  // namespace
}  // namespace nimbix::test
