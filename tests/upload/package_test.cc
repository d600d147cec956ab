// Packaging of chunks and the exclusive package files.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "platform/clock.h"
#include "upload/chunk_package.h"
#include "upload/file_upload.h"
#include "upload/package_file.h"
#include "upload/upload_test_util.h"

namespace nimbix::test {
namespace {

// The archive of a package, wherever it is: inside the message, held in memory or in its file.
std::string ArchiveOf(const ChunkPackage& package) {
  if (package.package_name.empty()) return package.in_message;
  if (package.held.held()) {
    return std::string(reinterpret_cast<const char*>(package.held.bytes.get()), package.held.size);
  }
  return ReadFileBytes(package.package_name);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = PatternBytes(40000);
    path_ = dir_.Write("source.bin", data_);
    packages_ = dir_.File("packages");
    ASSERT_EQ(mkdir(packages_.c_str(), 0700), 0);
  }

  TempDir dir_;
  CSoUploader uploader_;
  std::string data_;
  std::string path_;
  std::string packages_;
};

TEST_F(PackageTest, SmallChunksTravelInsideTheMessage) {
  uploader_.SetOption(kOptionPackageFolder, packages_);
  for (int32_t length : {1, 4096, 16383}) {
    ChunkPackage package;
    ASSERT_TRUE(PackageChunk(uploader_.Job(), {path_, 1000, length}, &package)) << length;
    EXPECT_TRUE(package.package_name.empty());
    EXPECT_EQ(UnzipPackage(package.in_message), data_.substr(1000, length));
    EXPECT_EQ(package.md5, Md5Of(data_.substr(1000, length)));
  }
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

TEST_F(PackageTest, LargeChunksGoToAnOwnerOnlyPackageFile) {
  uploader_.SetOption(kOptionPackageFolder, packages_);
  uploader_.set_held_package_limit(0);
  ChunkPackage package;
  ASSERT_TRUE(PackageChunk(uploader_.Job(), {path_, 20000, 16384}, &package));
  EXPECT_TRUE(package.in_message.empty());
  EXPECT_EQ(package.md5, Md5Of(data_.substr(20000, 16384)));
  EXPECT_EQ(UnzipPackage(ReadFileBytes(package.package_name)), data_.substr(20000, 16384));
  struct stat st {};
  ASSERT_EQ(stat(package.package_name.c_str(), &st), 0);
#if !defined(_WIN32)  // Windows files and folders have no POSIX mode bits
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // One level down, in a folder of this upload that only its owner can enter; the file name
  // itself keeps its form.
  size_t slash = LastSeparator(package.package_name);
  std::string folder = package.package_name.substr(0, slash);
  EXPECT_EQ(folder.substr(0, LastSeparator(folder)), packages_) << package.package_name;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
#if !defined(_WIN32)
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  std::string name = package.package_name.substr(slash + 1);
  EXPECT_EQ(name.find_first_not_of("-0123456789"), name.size() - 4) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".zip");
  ChunkPackage second;
  ASSERT_TRUE(PackageChunk(uploader_.Job(), {path_, 0, 16384}, &second));
  EXPECT_EQ(second.package_name.substr(0, slash), folder);

  // The folder goes with the upload, whatever is left in it.
  uploader_.ReleasePackageFolder();
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

// Within the bound the archive stays in memory: no package file is made, but the package has
// the name its file would have, in the upload's own folder, for the container beside it.
TEST_F(PackageTest, LargeChunksWithinTheBoundAreHeldInMemory) {
  uploader_.SetOption(kOptionPackageFolder, packages_);
  ChunkPackage package;
  ASSERT_TRUE(PackageChunk(uploader_.Job(), {path_, 20000, 16384}, &package));
  ASSERT_TRUE(package.held.held());
  EXPECT_TRUE(package.in_message.empty());
  EXPECT_EQ(package.md5, Md5Of(data_.substr(20000, 16384)));
  EXPECT_EQ(UnzipPackage(ArchiveOf(package)), data_.substr(20000, 16384));
  EXPECT_FALSE(Exists(package.package_name));
  EXPECT_TRUE(FilesBelow(packages_).empty());
  size_t slash = LastSeparator(package.package_name);
  std::string folder = package.package_name.substr(0, slash);
  EXPECT_EQ(folder.substr(0, LastSeparator(folder)), packages_) << package.package_name;
  std::string name = package.package_name.substr(slash + 1);
  EXPECT_EQ(name.find_first_not_of("-0123456789"), name.size() - 4) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".zip");

  // The same archive as the package file of the same chunk.
  ChunkPackage filed;
  uploader_.set_held_package_limit(0);
  ASSERT_TRUE(PackageChunk(uploader_.Job(), {path_, 20000, 16384}, &filed));
  EXPECT_FALSE(filed.held.held());
  EXPECT_EQ(ArchiveOf(filed), ArchiveOf(package));
}

// The record announces chunk.length bytes. A source that holds fewer from the offset (a file
// that shrank since it was sized) fails the chunk instead of packaging what is there, and
// leaves no package behind.
TEST_F(PackageTest, ShortReadsFailTheChunk) {
  struct Case {
    const char* name;
    bool memory;
    uint32_t offset;
    int32_t length;
  };
  const Case cases[] = {
      {"small from the file", false, 35000, 10000},
      {"large from the file", false, 30000, 20000},
      {"small from memory", true, 39000, 5000},
      {"large from memory", true, 30000, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSoUploader uploader;
    uploader.SetOption(kOptionPackageFolder, packages_);
    if (c.memory)
      uploader.SetMemorySource(1, reinterpret_cast<const uint8_t*>(data_.data()), 40000);
    ChunkPackage package;
    EXPECT_FALSE(PackageChunk(uploader.Job(), {path_, c.offset, c.length}, &package));
    EXPECT_TRUE(FilesBelow(packages_).empty());
    // Exactly what the source holds still packages.
    int32_t rest = static_cast<int32_t>(40000 - c.offset);
    ASSERT_TRUE(PackageChunk(uploader.Job(), {path_, c.offset, rest}, &package));
    EXPECT_EQ(UnzipPackage(ArchiveOf(package)), data_.substr(c.offset));
  }
}

#if !defined(_WIN32)
// The file size limit of the process stands in for a package folder that fills up: the write
// of the package (or of its container) fails part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};
#endif

TEST_F(PackageTest, FailedPackagingLeavesNoPartialPackage) {
#if defined(_WIN32)
  GTEST_SKIP() << "a full disk is stood in for by RLIMIT_FSIZE, which Windows does not have";
#else
  uploader_.SetOption(kOptionPackageFolder, packages_);
  uploader_.set_held_package_limit(0);
  ChunkPackage package;
  {
    FileSizeLimit limit(8192);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(PackageChunk(uploader_.Job(), {path_, 0, 40000}, &package));
  }
  EXPECT_TRUE(FilesBelow(packages_).empty());
#endif
}

// The container is the only file a held package writes; a write of it that fails leaves
// nothing behind either way.
TEST_F(PackageTest, FailedContainerStepLeavesNeitherPackageNorContainer) {
#if defined(_WIN32)
  GTEST_SKIP() << "a full disk is stood in for by RLIMIT_FSIZE, which Windows does not have";
#else
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "package file");
    FakeUploadService service;  // confirms key slot 1, so the post makes containers
    auto uploader = MakeUploader(service);
    uploader->SetOption(kOptionPackageFolder, packages_);
    uploader->set_held_package_limit(held ? kMaxHeldPackageBytes : 0);
    std::vector<UploadRecord> records(1);
    ChunkPackage package;
    ASSERT_TRUE(PackageChunk(uploader->Job(), {path_, 0, 30000}, &package));
    ASSERT_EQ(package.held.held(), held);
    records[0].package_name = package.package_name;
    records[0].held = std::move(package.held);
    records[0].info.set_chunk_md5(package.md5);
    ASSERT_EQ(FilesBelow(packages_).size(), held ? 0u : 1u);
    int32_t code = 99;
    {
      // The package is about 30000 bytes, so its container cannot be written whole.
      FileSizeLimit limit(16384);
      ASSERT_TRUE(limit.ok());
      EXPECT_EQ(PostUpload(uploader->Job(), "http://fake/up", records, &code), kUploadPostFailed);
    }
    EXPECT_EQ(service.post_count(), 0u);
    EXPECT_TRUE(FilesBelow(packages_).empty());
  }
#endif
}

TEST_F(PackageTest, MemoryChunksOfBothSizes) {
  uploader_.SetOption(kOptionPackageFolder, packages_);
  uploader_.SetMemorySource(1, reinterpret_cast<const uint8_t*>(data_.data()), 40000);
  ChunkPackage small;
  ASSERT_TRUE(PackageChunk(uploader_.Job(), {"alias", 39000, 1000}, &small));
  EXPECT_EQ(UnzipPackage(small.in_message), data_.substr(39000));
  for (uint32_t limit : {kMaxHeldPackageBytes, 0u}) {
    uploader_.set_held_package_limit(limit);
    ChunkPackage large;
    ASSERT_TRUE(PackageChunk(uploader_.Job(), {"alias", 100, 30000}, &large));
    EXPECT_EQ(large.held.held(), limit != 0);
    EXPECT_EQ(UnzipPackage(ArchiveOf(large)), data_.substr(100, 30000));
    EXPECT_EQ(large.md5, Md5Of(data_.substr(100, 30000)));
  }
}

// The largest chunk whose archive is held in memory.
uint32_t LargestHeldChunk() {
  uint32_t n = kMaxHeldPackageBytes;
  while (HeldPackageCapacity(n) > kMaxHeldPackageBytes) --n;
  return n;
}

// Around the bound, a chunk held in memory and the same chunk through a package file put the
// same archive on the wire, the service reassembles the same data, and nothing stays behind.
// While the post runs, a held package has only its container on disk.
TEST_F(PackageTest, HeldAndFiledPackagesPostTheSameArchive) {
  const uint32_t largest = LargestHeldChunk();
  ASSERT_GT(HeldPackageCapacity(largest + 1), kMaxHeldPackageBytes);
  // Incompressible, so that the archive comes as close to its room as it can.
  const std::string data = PatternBytes(kMaxHeldPackageBytes + 1000, 3);
  const std::string path = dir_.Write("large.bin", data);
  for (uint32_t length : {16384u, largest, largest + 1, kMaxHeldPackageBytes}) {
    SCOPED_TRACE(length);
    std::string archives[2];
    for (int filed = 0; filed < 2; ++filed) {
      FakeUploadService service;
      ChunkPlan plan(length, 1);
      size_t files_during_post = 0;
      service.responder = [&](const SeenPost& post) {
        if (post.request.has_upload_body()) files_during_post = FilesBelow(packages_).size();
        return plan.Answer(post);
      };
      auto uploader = MakeUploader(service);
      uploader->SetPath(path);
      uploader->SetOption(kOptionUploadMode, "5");
      uploader->SetOption(kOptionPackageFolder, packages_);
      if (filed) uploader->set_held_package_limit(0);
      UploadOutputs out;
      ASSERT_EQ(uploader->DoUpload(&out), 0);
      auto uploads = UploadPosts(service.posts());
      ASSERT_EQ(uploads.size(), 1u);
      ASSERT_EQ(uploads[0].packages.size(), 1u);
      archives[filed] = uploads[0].packages[0];
      EXPECT_EQ(plan.data(), data.substr(0, length));
      const bool held = !filed && length <= largest;
      EXPECT_EQ(files_during_post, held ? 1u : 2u);
      EXPECT_TRUE(FolderEntries(packages_).empty());
    }
    EXPECT_FALSE(archives[0].empty());
    EXPECT_EQ(archives[0], archives[1]);
  }
}

TEST_F(PackageTest, RefusedChunks) {
  struct Case {
    const char* name;
    bool folder;
    uint32_t offset;
    int32_t length;
  };
  const Case cases[] = {
      {"empty chunk", true, 0, 0},
      {"chunk at the end", true, 40000, 100},
      {"large chunk without a folder", false, 0, 16384},
      {"missing source", true, 0, 100},
  };
  for (const Case& c : cases) {
    CSoUploader uploader;
    if (c.folder) uploader.SetOption(kOptionPackageFolder, packages_);
    std::string source = std::string(c.name) == "missing source" ? dir_.File("none") : path_;
    ChunkPackage package;
    EXPECT_FALSE(PackageChunk(uploader.Job(), {source, c.offset, c.length}, &package)) << c.name;
  }
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

TEST_F(PackageTest, CounterIsSharedAndIncreasing) {
  uint32_t first = NextPackageNumber();
  uint32_t second = NextPackageNumber();
  EXPECT_EQ(second, first + 1);
}

// A local user who can write into the package folder plants links at the names that come
// next; none of them is followed, and the victim files keep their contents.
TEST_F(PackageTest, PlantedNamesAreNeverOpened) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "planted names are symbolic links, which Windows programs make only with a privilege";
#else
  std::string victim = dir_.Write("victim.txt", "precious");
  uint32_t next = NextPackageNumber() + 1;
  int32_t tick = static_cast<int32_t>(platform::TickCountMs());
  for (int32_t t = tick; t < tick + 3000; ++t) {
    std::string name = packages_ + "/" + std::to_string(t) + std::to_string(next) + ".zip";
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  }
  std::string name;
  FILE* file = nullptr;
  ASSERT_TRUE(CreatePackageFile(packages_, &name, &file));
  std::fputs("mine", file);
  std::fclose(file);
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The container name beside it is taken as well: a fresh name is made instead.
  std::string planted = name + ".bin";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  std::string container;
  ASSERT_TRUE(CreateContainerFile(name, &container, &file));
  std::fputs("container", file);
  std::fclose(file);
  EXPECT_NE(container, planted);
  EXPECT_EQ(container.substr(container.size() - 8), ".zip.bin");
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  EXPECT_EQ(ReadFileBytes(container), "container");
#endif
}

TEST_F(PackageTest, NamesThatDoNotFitAreRefused) {
#if defined(_WIN32)
  // Paths end at MAX_PATH there, and a folder must leave 12 of its 260 units: the longest
  // folder that can be made leaves no room for a name of the tick count, the counter and
  // ".zip" only when the tick count has at least 7 digits.
  std::string deep = packages_ + "/" + std::string(247 - packages_.size() - 1, 'd');
  const size_t shortest = deep.size() + 1 + std::to_string(platform::TickCountMs()).size() + 1 + 4;
  if (shortest <= kMaxPackageNameBytes) {
    GTEST_SKIP() << "the tick count is below 10^6 ms, so a package name fits below the longest "
                    "folder Windows makes";
  }
#else
  std::string deep = packages_ + "/" + std::string(250, 'd');
#endif
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  std::string name;
  FILE* file = nullptr;
  EXPECT_FALSE(CreatePackageFile(deep, &name, &file)) << name;
  EXPECT_TRUE(FolderEntries(deep).empty());
}

}  // namespace
}  // namespace nimbix::test
