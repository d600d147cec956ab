// Paths that name no regular file (a FIFO without a writer, a device, a folder) are refused at
// once by everything that opens a path for reading, instead of waiting for a writer or reading
// without end. Each call runs in a child process with a deadline, so that one that blocks
// fails the test instead of hanging it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mfsha1/file_digest.h"
#include "mfsha1/mf_sha1.h"
#include "nimbix/nimbix.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace nimbix {
namespace {

enum class Ended { kRefused, kAccepted, kHung };

// Runs the call in a child process: kRefused when it returned false, kAccepted when true,
// kHung when it had not returned after the deadline (the child is then killed).
Ended RunWithDeadline(const std::function<bool()>& call) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(call() ? 1 : 0);
  if (child < 0) return Ended::kHung;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return Ended::kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return Ended::kHung;
  return WEXITSTATUS(status) == 0 ? Ended::kRefused : Ended::kAccepted;
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

TEST(SpecialFilesTest, EveryPathReaderRefusesWhatIsNotARegularFile) {
  test::TempDir dir;
  const std::string fifo = dir.File("pipe.apk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> paths = {fifo, dir.path()};
  if (access("/dev/zero", R_OK) == 0) paths.push_back("/dev/zero");

  const struct {
    const char* label;
    std::function<bool(const std::string&)> call;
  } readers[] = {
      {"CloudQueryCalcFileMfSha1AndFingerprintW",
       [](const std::string& path) {
         uint8_t sha1[20];
         uint8_t* block = nullptr;
         int32_t length = 0;
         return CloudQueryCalcFileMfSha1AndFingerprintW(Wide(path).c_str(), sha1, 20, &block,
                                                        &length) == 1;
       }},
      {"ApkGetApkAndroidManifestData",
       [](const std::string& path) {
         uint8_t* data = nullptr;
         int32_t length = 0;
         return ApkGetApkAndroidManifestData(Wide(path).c_str(), nullptr, 0, &data, &length) == 1;
       }},
      {"narrow-path MF SHA-1",
       [](const std::string& path) {
         uint8_t sha1[20];
         return CalcFileMfSha1AndFingerprintA(path.c_str(), sha1, nullptr);
       }},
      {"file digests",
       [](const std::string& path) {
         std::vector<uint8_t> sha1, md5;
         return CalcFileSha1AndMd5(path.c_str(), &sha1, &md5);
       }},
      {"platform open for reading",
       [](const std::string& path) {
         std::FILE* file = platform::OpenFile(path, "rb");
         if (file != nullptr) std::fclose(file);
         return file != nullptr;
       }},
      {"platform open for reading and writing",
       [](const std::string& path) {
         std::FILE* file = platform::OpenFile(path, "r+b");
         if (file != nullptr) std::fclose(file);
         return file != nullptr;
       }},
  };
  for (const auto& reader : readers) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(reader.label) + " on " + path);
      EXPECT_EQ(RunWithDeadline([&] { return reader.call(path); }), Ended::kRefused);
    }
  }

  // A regular file still opens, and reads normally after the non-blocking open.
  const std::string regular = dir.Write("plain.bin", "regular bytes");
  std::FILE* file = platform::OpenFile(regular, "rb");
  ASSERT_NE(file, nullptr);
  char buffer[32] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), file), 13u);
  EXPECT_EQ(fcntl(fileno(file), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(file);
  std::vector<uint8_t> sha1;
  EXPECT_TRUE(CalcFileSha1AndMd5(regular.c_str(), &sha1, nullptr));
}

}  // namespace
}  // namespace nimbix
