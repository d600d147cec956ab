/*
 * Runs the file layer against real files in a temporary folder and compares its answers with the
 * bytes written or with the system's own stat. Files are opened by UTF-8, UTF-16 and ANSI paths,
 * created exclusively, measured, seeked, read at offsets and removed. Each test builds its own
 * folder, so none depends on another's files or on the order of runs. Tests on permission bits,
 * links, descriptors and thread locales are compiled only off Windows.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "thread_locale.h"
#endif

namespace nimbix::platform {
namespace {

namespace fs = std::filesystem;

// Reads from the stream's current position until fread returns 0, which a read error causes just
// as the end of the file does. Appending by count keeps zero bytes. The caller still owns the
// stream and closes it.
std::string ReadAll(std::FILE* file) {
  std::string bytes;
  char chunk[256];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  return bytes;
}

// A failed conversion is recorded with EXPECT, because ASSERT returns without a value and cannot
// be used in a function that returns a string.
std::u16string Utf16(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(Utf8ToUtf16(utf8, &wide));
  return wide;
}

TEST(OpenFile, Utf16PathsNameTheirUtf8Files) {
  test::TempDir dir;
  // Beyond plain ASCII, the names hold characters of two, three and four UTF-8 bytes. The
  // four-byte one, U+1F600, needs the surrogate pair D83D DE00 in UTF-16.
  const char* kNames[] = {"plain.apk", "d\xc3\xa9j\xc3\xa0.apk", "\xe4\xb8\xad\xe6\x96\x87.apk",
                          "\xf0\x9f\x98\x80 space.apk"};
  for (const char* name : kNames) {
    // The content repeats the name, so opening one of the other files would show in the
    // comparison.
    const std::string path = dir.Write(name, std::string("content of ") + name);
    std::FILE* file = OpenFileW(Utf16(path).c_str(), "rb");
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(ReadAll(file), std::string("content of ") + name);
    std::fclose(file);

    FileStatus status;
    ASSERT_TRUE(GetFileStatusW(Utf16(path).c_str(), &status)) << name;
    // Sizes count bytes, not characters: "plain.apk" gives 11 + 9 = 20, and the other names count
    // their UTF-8 bytes.
    EXPECT_EQ(status.size, std::string("content of ").size() + std::string(name).size());
  }
}

TEST(OpenFile, UnconvertiblePathsDoNotOpen) {
  test::TempDir dir;
  // A lenient converter would turn the lone surrogate into U+FFFD and open this file.
  dir.Write("a\xef\xbf\xbd", "wrong file");
  std::u16string path = Utf16(dir.path() + "/a");
  // The lone high surrogate is added after the conversion, since Utf16() expects well-formed text
  // and could not produce it.
  path.push_back(0xD800);
  EXPECT_EQ(OpenFileW(path.c_str(), "rb"), nullptr);
  FileStatus status;
  EXPECT_FALSE(GetFileStatusW(path.c_str(), &status));
  // Null, empty and missing paths are ordinary failures that return null or false.
  EXPECT_EQ(OpenFileW(nullptr, "rb"), nullptr);
  EXPECT_FALSE(GetFileStatusW(nullptr, &status));
  EXPECT_EQ(OpenFile("", "rb"), nullptr);
  EXPECT_EQ(OpenFile(dir.File("missing"), "rb"), nullptr);
}

TEST(OpenFile, ModesBehaveAsInTheCLibrary) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", "abcdef");
  // "r+b" keeps the old content: writing "XY" at the start of "abcdef" leaves "XYcdef". The file
  // is closed before it is read back so that the buffered bytes have reached it.
  std::FILE* update = OpenFile(path, "r+b");
  ASSERT_NE(update, nullptr);
  std::fputs("XY", update);
  std::fclose(update);
  EXPECT_EQ(test::ReadFileBytes(path), "XYcdef");

  // "wb" empties the file at the open itself; nothing is written before the close.
  std::FILE* truncate = OpenFile(path, "wb");
  ASSERT_NE(truncate, nullptr);
  std::fclose(truncate);
  EXPECT_EQ(test::ReadFileBytes(path), "");

  // Unlike "wb", "r+b" must not create a missing file. A null or empty mode is refused even though
  // the path exists.
  EXPECT_EQ(OpenFile(dir.File("missing"), "r+b"), nullptr);
  EXPECT_EQ(OpenFile(path, nullptr), nullptr);
  EXPECT_EQ(OpenFile(path, ""), nullptr);
}

#ifndef _WIN32
TEST(OpenFile, FilesAreNotInheritedByChildPrograms) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", "x");
  std::FILE* opened = OpenFile(path, "rb");
  ASSERT_NE(opened, nullptr);
  // The close-on-exec flag makes the kernel close the descriptor when the process starts another
  // program. It is checked for both ways of getting a stream, OpenFile and CreateExclusiveFile.
  EXPECT_NE(fcntl(fileno(opened), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(opened);
  std::FILE* created = CreateExclusiveFile(dir.File("new.bin"));
  ASSERT_NE(created, nullptr);
  EXPECT_NE(fcntl(fileno(created), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(created);
}

// A fatal failure in SetUp keeps the test body from running, so missing locales are reported with
// their own message instead of as wrong conversions.
class AnsiPaths : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!test::PrepareTestLocales(&error)) FAIL() << error;
  }
};

TEST_F(AnsiPaths, AnsiPathsAreReadInTheThreadCodePage) {
  test::TempDir dir;
  const std::string native = dir.Write("caf\xc3\xa9.apk", "latin");
  // The locale has to be in force before the conversions below. In it the two UTF-8 bytes C3 A9
  // become the single byte E9, and the way back must restore both.
  test::ScopedThreadLocale latin1("en_US.ISO-8859-1");
  ASSERT_TRUE(latin1.ok());

  // The ANSI form of the name is one byte per character; it names the UTF-8 file.
  std::string ansi;
  ASSERT_TRUE(Utf16ToAnsi(Utf16(native), &ansi));
  EXPECT_EQ(ansi, dir.path() + "/caf\xe9.apk");
  std::string back;
  ASSERT_TRUE(AnsiPathToNative(ansi, &back));
  EXPECT_EQ(back, native);
  std::FILE* file = OpenFileAnsi(ansi, "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "latin");
  std::fclose(file);

  // A character Latin-1 lacks became '?': that path names another file.
  const std::string euro = dir.Write("\xe2\x82\xac.apk", "euro");
  ASSERT_TRUE(Utf16ToAnsi(Utf16(euro), &ansi));
  EXPECT_EQ(ansi, dir.path() + "/?.apk");
  // The substitution itself counts as a successful conversion. The failure only comes at the open,
  // because the folder holds no file named "?.apk".
  EXPECT_EQ(OpenFileAnsi(ansi, "rb"), nullptr);
}

TEST(CreateExclusiveFile, CreatesOwnerOnlyFilesAndNeverReuses) {
  test::TempDir dir;
  const std::string path = dir.File("package.zip");
  std::FILE* file = CreateExclusiveFile(path);
  ASSERT_NE(file, nullptr);
  std::fputs("first", file);
  std::fclose(file);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
  // owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second call on the same name must fail without truncating, so "first" is still there
  // afterwards.
  EXPECT_EQ(CreateExclusiveFile(path), nullptr);
  EXPECT_EQ(test::ReadFileBytes(path), "first");
}

TEST(CreateExclusiveFile, RefusesSymbolicLinks) {
  test::TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  fs::create_symlink(victim, dir.File("to-victim"));
  // The dangling link covers the case an existence check on the target would miss: following it
  // would create "not-yet" through the link, which the check below rules out.
  fs::create_symlink(dir.File("not-yet"), dir.File("dangling"));
  EXPECT_EQ(CreateExclusiveFile(dir.File("to-victim")), nullptr);
  EXPECT_EQ(test::ReadFileBytes(victim), "keep");
  EXPECT_EQ(CreateExclusiveFile(dir.File("dangling")), nullptr);
  EXPECT_FALSE(fs::exists(dir.File("not-yet")));
  EXPECT_EQ(CreateExclusiveFile(dir.File("no-folder/file")), nullptr);
  EXPECT_EQ(CreateExclusiveFile(""), nullptr);
}

#endif  // _WIN32

TEST(FileStatus, ReportsSizesKindsAndTimes) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", std::string(1000, 'x'));
  FileStatus status;
  ASSERT_TRUE(GetFileStatus(path, &status));
  EXPECT_EQ(status.size, 1000u);
  EXPECT_TRUE(status.is_regular);
  EXPECT_FALSE(status.is_directory);
  // The file was written a moment ago, so its time is compared with the current clock, with a
  // minute of slack.
  EXPECT_NEAR(static_cast<double>(status.last_write_unix), static_cast<double>(time(nullptr)),
              60.0);

  FileStatus32 small;
  ASSERT_TRUE(GetFileStatus32(path, &small));
  EXPECT_EQ(small.size, 1000);
  EXPECT_TRUE(small.is_regular);

  ASSERT_TRUE(GetFileStatus(dir.path(), &status));
  EXPECT_TRUE(status.is_directory);
  EXPECT_FALSE(status.is_regular);

  FileStatus untouched;
  // The value 77 is a marker: a failed call must leave the caller's structure as it was.
  untouched.size = 77;
  EXPECT_FALSE(GetFileStatus(dir.File("missing"), &untouched));
  EXPECT_FALSE(GetFileStatus("", &untouched));
  EXPECT_EQ(untouched.size, 77u);
}

#ifndef _WIN32
// What tells one file from another beyond its size and whole seconds: the nanoseconds of its
// times and its identity (device, inode).
TEST(FileStatus, ReportsFullTimesAndIdentity) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", "x");
  // utimensat takes the access time first and the modification time second. They differ only in
  // nanoseconds, so reporting the wrong one would give 123456789 instead of 987654321.
  const timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  FileStatus status;
  ASSERT_TRUE(GetFileStatus(path, &status));
  EXPECT_EQ(status.last_write_unix, 1700000000);
  EXPECT_EQ(status.last_write_nsec, 987654321);
  // The change time cannot be set by a program, so the expected value comes from stat.
  EXPECT_EQ(status.change_unix, st.st_ctim.tv_sec);
  EXPECT_EQ(status.change_nsec, st.st_ctim.tv_nsec);
  EXPECT_EQ(status.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(status.inode, static_cast<uint64_t>(st.st_ino));

  // Another file put in its place is told apart by its inode.
  const std::string other = dir.Write("g.bin", "y");
  // Size and modification time now equal those of the first file, which leaves the inode to tell
  // them apart. Both files exist together before the rename, so their inodes must differ.
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  FileStatus replaced;
  ASSERT_TRUE(GetFileStatus(path, &replaced));
  EXPECT_EQ(replaced.size, status.size);
  EXPECT_EQ(replaced.last_write_nsec, status.last_write_nsec);
  EXPECT_NE(replaced.inode, status.inode);
}

TEST(FileStatus, ThirtyTwoBitSizesOverflowAtTwoGigabytes) {
  test::TempDir dir;
  struct Case {
    int64_t size;
    bool fits;
  };
  // The limit is 2147483647. The size 5 << 30 is there because its low 32 bits are 1073741824: a
  // plain cast would give a believable positive size instead of a failure.
  const Case kCases[] = {
      {INT32_MAX, true}, {int64_t{INT32_MAX} + 1, false}, {int64_t{5} << 30, false}};
  for (const Case& c : kCases) {
    // Sparse files: no disk space is used.
    const std::string path = dir.Write("big.bin", "");
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    FileStatus status;
    ASSERT_TRUE(GetFileStatus(path, &status));
    EXPECT_EQ(status.size, static_cast<uint64_t>(c.size));
    FileStatus32 small;
    EXPECT_EQ(GetFileStatus32(path, &small), c.fits) << c.size;
    // The 32-bit size is looked at only when the call succeeded.
    if (c.fits) {
      EXPECT_EQ(small.size, c.size);
    }
  }
}

#endif  // _WIN32

TEST(FileStatus, SeeksAndTellsBeyondFourGigabytes) {
  test::TempDir dir;
  const std::string path = dir.Write("big.bin", "");
  std::FILE* file = OpenFile(path, "r+b");
  ASSERT_NE(file, nullptr);
  // This is 4294979641. Cut to 32 bits it would be 12345, so a lost high half shows up in Tell64.
  const int64_t kFar = (int64_t{4} << 30) + 12345;
  ASSERT_EQ(Seek64(file, kFar, SEEK_SET), 0);
  EXPECT_EQ(Tell64(file), kFar);
  std::fputc('z', file);
  // On an update stream the C library requires a flush or a positioning call between writing and
  // reading; this seek serves as that and lands on the 'z' just written.
  ASSERT_EQ(Seek64(file, -1, SEEK_END), 0);
  EXPECT_EQ(Tell64(file), kFar);
  EXPECT_EQ(std::fgetc(file), 'z');
  // A position before the start of the file is an error, as is a null stream below.
  EXPECT_EQ(Seek64(file, -1, SEEK_SET), -1);
  std::fclose(file);
  EXPECT_EQ(Seek64(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(Tell64(nullptr), -1);

  FileStatus status;
  ASSERT_TRUE(GetFileStatus(path, &status));
  // The last byte stands at offset kFar, so the size is one more.
  EXPECT_EQ(status.size, static_cast<uint64_t>(kFar + 1));
}

TEST(ReadAt, ReadsAtOffsetsUpToTheEndWithoutTheStreamPosition) {
  test::TempDir dir;
  std::FILE* file = OpenFile(dir.Write("digits", "0123456789"), "rb");
  ASSERT_NE(file, nullptr);
  // The stream stands elsewhere: positioned reads do not depend on it.
  ASSERT_EQ(Seek64(file, 8, SEEK_SET), 0);
  struct Case {
    uint64_t offset;
    size_t n;
    std::string bytes;
  };
  const Case kCases[] = {
      {0, 4, "0123"}, {6, 10, "6789"},  // short only at the end
      {10, 4, ""},    {100, 4, ""},     // at and past the end
      {3, 0, ""},     {9, 1, "9"},
  };
  for (const Case& c : kCases) {
    // One extra byte and the '#' filling reveal writes past the result, and keep &buffer[0] usable
    // when n is 0. For offset 6 and count 10 the buffer has 11 characters: "6789" and seven '#'.
    std::string buffer(c.n + 1, '#');
    const int64_t got = ReadAt(file, c.offset, &buffer[0], c.n);
    ASSERT_EQ(got, static_cast<int64_t>(c.bytes.size())) << c.offset << "+" << c.n;
    EXPECT_EQ(buffer.substr(0, c.bytes.size()), c.bytes) << c.offset;
    EXPECT_EQ(buffer.substr(c.bytes.size()), std::string(c.n + 1 - c.bytes.size(), '#'))
        << "wrote past the count at " << c.offset;
  }
  char byte;
  // The offset 2^63 is one more than a signed 64-bit file offset can hold, so it must be refused
  // rather than wrap to a negative one.
  EXPECT_EQ(ReadAt(file, uint64_t{INT64_MAX} + 1, &byte, 1), -1);
  EXPECT_EQ(ReadAt(nullptr, 0, &byte, 1), -1);
  std::fclose(file);

  // A file opened only for writing cannot be read: an error, not an empty read.
  std::FILE* out = OpenFile(dir.File("written"), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_GE(std::fputs("abc", out), 0);
  // The flush puts "abc" into the file, so the failure below comes from the stream's mode and not
  // from an empty file.
  ASSERT_EQ(std::fflush(out), 0);
  EXPECT_EQ(ReadAt(out, 0, &byte, 1), -1);
  std::fclose(out);
}

TEST(ReadAt, ReadsBeyondFourGigabytes) {
  test::TempDir dir;
  const std::string path = dir.Write("big.bin", "");
  const int64_t kFar = (int64_t{4} << 30) + 12345;
  std::FILE* file = OpenFile(path, "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Seek64(file, kFar, SEEK_SET), 0);
  // The two bytes go to kFar and kFar + 1, which makes the file kFar + 2 bytes long.
  std::fputs("zy", file);
  std::fclose(file);

  file = OpenFile(path, "rb");
  ASSERT_NE(file, nullptr);
  char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  // The offset's high 32 bits must reach the system: a truncated one reads the sparse start.
  ASSERT_EQ(ReadAt(file, static_cast<uint64_t>(kFar) - 1, buffer, sizeof buffer), 3);
  // Reading from kFar - 1 gives one zero byte from the hole, then "zy": 3 of the 8 bytes asked
  // for. The explicit length is needed because the expected text begins with a zero byte.
  EXPECT_EQ(std::string(buffer, 3), std::string("\0zy", 3));
  EXPECT_EQ(ReadAt(file, static_cast<uint64_t>(kFar) + 2, buffer, sizeof buffer), 0);
  std::fclose(file);
}

#ifndef _WIN32
TEST(Files, ExistenceAndRemoval) {
  test::TempDir dir;
  const std::string file = dir.Write("f", "x");
  fs::create_symlink(dir.File("nothing"), dir.File("dangling"));
  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(dir.path()));
  // A link counts as existing only if its target does.
  EXPECT_FALSE(PathExists(dir.File("dangling")));
  EXPECT_FALSE(PathExists(dir.File("missing")));
  EXPECT_FALSE(PathExists(""));

  // RemoveFile must refuse a folder, and it reports false for a file that is already gone.
  EXPECT_FALSE(RemoveFile(dir.path()));
  EXPECT_TRUE(RemoveFile(file));
  EXPECT_FALSE(PathExists(file));
  EXPECT_FALSE(RemoveFile(file));
}

TEST(Files, PrivateFolderIsNewOwnerOnlyAndRemovedWithItsFiles) {
  test::TempDir dir;
  // The parent is opened to everyone, so the 0700 checked below cannot be explained by a
  // restrictive parent.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string first, second;
  ASSERT_TRUE(CreatePrivateFolder(dir.path(), &first));
  // A trailing separator on the parent is accepted, and two calls on one parent must give
  // different folders.
  ASSERT_TRUE(CreatePrivateFolder(dir.path() + "/", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(dir.path()));
  struct stat st {};
  // lstat does not follow links, so this proves that the path itself is a folder.
  ASSERT_EQ(lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Files and links inside go with it; a link's target stays.
  const std::string outside = dir.Write("outside.txt", "keep");
  std::FILE* f = CreateExclusiveFile(first + "/a.zip");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::create_symlink(outside, first + "/link");
  EXPECT_TRUE(RemoveFolder(first));
  EXPECT_FALSE(PathExists(first));
  EXPECT_EQ(test::ReadFileBytes(outside), "keep");
  EXPECT_FALSE(RemoveFolder(first));
  EXPECT_TRUE(RemoveFolder(second));

  // The parent must already exist; it is not created on the way.
  EXPECT_FALSE(CreatePrivateFolder(dir.File("missing"), &first));
  EXPECT_FALSE(CreatePrivateFolder("", &first));
  EXPECT_FALSE(RemoveFolder(""));
}

#endif  // _WIN32

}  // namespace
}  // namespace nimbix::platform
