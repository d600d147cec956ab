// Zip access: the three read sources, the entry walk and names, loading and streaming entries,
// the "zip method" BIO, the inflate bounds, and the memory window writer.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <openssl/bio.h>

#include "mfsha1/minizip/bio_zip.h"
#include "mfsha1/minizip/mem_zip_source.h"
#include "mfsha1/minizip/mem_zip_window.h"
#include "mfsha1/minizip/zip_archive.h"
#include "mfsha1/minizip/zip_entry_stream.h"
#include "support/apk_builder.h"
#include "support/temp_dir.h"

namespace nimbix {
namespace {

using test::ZipBuilder;
using test::ZipEntrySpec;
using Archive = std::unique_ptr<ZipArchive, ZipArchiveCloser>;

// The archive reads straight from the string's buffer, so the string must outlive the returned
// handle and must not be resized while it is open. Callers therefore keep the bytes in a named
// variable, except where a null result is expected.
Archive OpenMemory(const std::string& bytes) {
  return Archive(ZipOpenMemory(bytes.data(), static_cast<int32_t>(bytes.size())));
}

// Collects the rest of the BIO in reads of at most `piece` bytes. Zero and negative results both
// end the loop, so an error looks like an early end; callers notice it by comparing the whole
// content.
std::string ReadAll(BIO* bio, int piece = 1000) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(piece));
  int n;
  while ((n = BIO_read(bio, buffer.data(), piece)) > 0) out.append(buffer.data(), n);
  return out;
}

// The mixed case of the first name is deliberate input: it has to come back as "first.txt", so one
// name check covers both the position after the open and the lower-casing.
std::string TwoEntryArchive() {
  return ZipBuilder().Add("First.TXT", "first entry").Add("dir/second.bin", "second").Build();
}

TEST(ZipOpenTest, MemorySourceRefusesEmptyJunkAndTruncatedBlocks) {
  std::string good = TwoEntryArchive();
  ASSERT_FALSE(good.empty());
  EXPECT_EQ(ZipOpenMemory(nullptr, 10), nullptr);
  EXPECT_EQ(ZipOpenMemory(good.data(), 0), nullptr);
  EXPECT_EQ(ZipOpenMemory(good.data(), -5), nullptr);
  // A block of plausible length made of one letter has no end-of-central-directory record to find,
  // so the size checks alone cannot account for this refusal.
  std::string junk(4096, 'j');
  EXPECT_EQ(OpenMemory(junk), nullptr);
  // Cut inside the central directory: the end record is gone.
  EXPECT_EQ(OpenMemory(good.substr(0, good.size() - 30)), nullptr);
  Archive archive = OpenMemory(good);
  ASSERT_NE(archive, nullptr);
  std::string name;
  EXPECT_EQ(ZipCurrentEntryName(archive.get(), &name), UNZ_OK);
  EXPECT_EQ(name, "first.txt");  // positioned on the first entry at open
}

TEST(ZipOpenTest, MemoryArchiveIsReadInPlace) {
  // The entry must be stored, not deflated: only then do the ten digits appear literally in the
  // archive, where `find` can locate them.
  std::string bytes =
      ZipBuilder().Add("data.bin", "0123456789", ZipEntrySpec::Method::kStored).Build();
  Archive archive = OpenMemory(bytes);
  ASSERT_NE(archive, nullptr);
  // Changing the caller's block after the open changes what is read: nothing was copied.
  size_t at = bytes.find("0123456789");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  uint8_t* block = nullptr;
  int32_t length = 0;
  // Only the data byte changed while the recorded CRC stayed the same, so the mismatch proves that
  // the load saw the edit. A private copy would have loaded cleanly with code 0.
  EXPECT_EQ(ZipLoadCurrentEntry(archive.get(), &block, &length), kZipCrcMismatch);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 0);
}

// Calls the function table directly, without minizip in between. The file name argument of the
// open carries a pointer to a `MemZipBlock`, and mode 5 is minizip's READ (1) plus EXISTING (4).
TEST(ZipOpenTest, MemorySourceSeekRules) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  MemZipBlock block{data, 8};
  zlib_filefunc64_def table;
  FillMemZipSourceFileFunc(&table);
  EXPECT_EQ(table.zopen64_file(nullptr, nullptr, 5), nullptr);
  MemZipBlock empty{data, 0};
  EXPECT_EQ(table.zopen64_file(nullptr, &empty, 5), nullptr);
  void* stream = table.zopen64_file(nullptr, &block, 5);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(table.zseek64_file(nullptr, stream, 0, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(table.ztell64_file(nullptr, stream), 8u);
  EXPECT_EQ(table.zseek64_file(nullptr, stream, 3, ZLIB_FILEFUNC_SEEK_SET), 0);
  // The offset is unsigned, so -1 arrives as 2^64 - 1. It has to be refused without wrapping round
  // to a position before the block.
  EXPECT_EQ(table.zseek64_file(nullptr, stream, static_cast<ZPOS64_T>(-1), ZLIB_FILEFUNC_SEEK_SET),
            -1);
  EXPECT_EQ(table.zseek64_file(nullptr, stream, 0, 7), -1);  // unknown origin
  EXPECT_EQ(table.ztell64_file(nullptr, stream), 3u);        // refused seeks changed nothing
  uint8_t out[16];
  // Asks for 16 bytes at position 3 of 8, so the read is cut to 8 - 3 = 5 bytes, and the first one
  // is `data[3]`, which is 4.
  EXPECT_EQ(table.zread_file(nullptr, stream, out, sizeof(out)), 5u);
  EXPECT_EQ(out[0], 4);
  // Seeking past the end is allowed, unlike the huge offset above. Position 100 in an 8-byte block
  // is accepted, and it is the read that then reports zero bytes.
  EXPECT_EQ(table.zseek64_file(nullptr, stream, 100, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(table.zread_file(nullptr, stream, out, sizeof(out)), 0u);  // past the end
  EXPECT_EQ(table.zwrite_file(nullptr, stream, out, 4), 0u);
  EXPECT_EQ(table.zclose_file(nullptr, stream), 0);
}

// Writes a file under its UTF-8 name and opens it through the UTF-16 one, so the wide open has to
// reach the same file. The literal is split after \xa4 because the following "c" is a hex digit
// and would otherwise be taken into the escape.
TEST(ZipOpenTest, PathSourcesOpenNarrowAndUtf16Paths) {
  test::TempDir dir;
  std::string bytes = TwoEntryArchive();
  std::string plain = dir.Write("plain.apk", bytes);
  // "päckchen-包.apk": a UTF-16 path beyond ASCII and beyond the BMP-free range of Latin-1.
  std::string wide_utf8 = dir.Write(
      "p\xc3\xa4"
      "ckchen-\xe5\x8c\x85.apk",
      bytes);
  // Widens the folder path byte by byte, which yields correct UTF-16 only while that path is plain
  // ASCII. The characters beyond ASCII are appended separately as code points.
  std::u16string wide(dir.path().begin(), dir.path().end());
  wide += u"/p\u00e4ckchen-\u5305.apk";

  Archive narrow(ZipOpenPathA(plain.c_str()));
  EXPECT_NE(narrow, nullptr);
  Archive utf16(ZipOpenPathW(wide.c_str()));
  ASSERT_NE(utf16, nullptr);
  std::string name;
  EXPECT_EQ(ZipCurrentEntryName(utf16.get(), &name), UNZ_OK);
  EXPECT_EQ(name, "first.txt");
  EXPECT_EQ(ZipOpenPathA(dir.File("missing.apk").c_str()), nullptr);
  EXPECT_EQ(ZipOpenPathW(u"/nonexistent/folder/x.apk"), nullptr);
  EXPECT_EQ(ZipOpenPathA(nullptr), nullptr);
  EXPECT_EQ(ZipOpenPathW(nullptr), nullptr);
  std::string junk = dir.Write("junk.apk", "not a zip archive at all");
  EXPECT_EQ(ZipOpenPathA(junk.c_str()), nullptr);
}

TEST(ZipWalkTest, WalkNamesAndNullHandles) {
  std::string long_name(300, 'N');
  std::string bytes = ZipBuilder()
                          .Add("META-INF/MANIFEST.MF", "m")
                          .Add("Res/\xc3\x84pfel.PNG", "a")  // UTF-8 bytes stay as they are
                          .Add(long_name, "l")
                          .Build();
  Archive archive = OpenMemory(bytes);
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> names;
  std::string name;
  // `rc` lives outside the loop so that the code which ended the walk can be checked afterwards: a
  // walk broken off by an error would give something other than the end-of-list code.
  int rc = ZipGoToFirstEntry(archive.get());
  for (; rc == UNZ_OK; rc = ZipGoToNextEntry(archive.get())) {
    EXPECT_EQ(ZipCurrentEntryName(archive.get(), &name), UNZ_OK);
    names.push_back(name);
  }
  EXPECT_EQ(rc, UNZ_END_OF_LIST_OF_FILE);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "meta-inf/manifest.mf");
  EXPECT_EQ(names[1], "res/\xc3\x84pfel.png");
  EXPECT_EQ(names[2], std::string(256, 'n'));  // 256 name bytes at most

  // Null handles give fixed codes: -103 is minizip's UNZ_BADZIPFILE and -102 its UNZ_PARAMERROR.
  // The two walk functions and the close differ here, so the values are spelled out.
  EXPECT_EQ(ZipGoToFirstEntry(nullptr), -103);
  EXPECT_EQ(ZipGoToNextEntry(nullptr), -103);
  EXPECT_EQ(ZipCloseArchive(nullptr), -102);
  // Starts with old text in the output, to show that a failed call clears the name and does not
  // leave the previous entry's name behind.
  name = "stale";
  EXPECT_NE(ZipCurrentEntryName(nullptr, &name), UNZ_OK);
  EXPECT_TRUE(name.empty());
}

// One entry with the expected load result. `bytes` is compared only when `code` is 0; it also
// decides whether a stream is expected, since an empty entry loads but gives none.
struct LoadCase {
  const char* label;
  ZipEntrySpec entry;
  int code;
  std::string bytes;
};

// Each case builds a one-entry archive, loads the entry and then opens a stream on the same
// handle, so a failed load must also leave the archive usable for the second step.
TEST(ZipLoadTest, LoadCodesAndStreams) {
  ZipEntrySpec wrong_crc{"bad.bin", "payload with a wrong crc", ZipEntrySpec::Method::kStored};
  wrong_crc.wrong_crc = true;
  // Recorded at exactly the bound, but holding 10 bytes: loading is attempted (the bound is
  // inclusive) and comes up short.
  ZipEntrySpec at_bound_raw = test::DeflatedZerosEntry("short.bin", 10);
  at_bound_raw.raw_size = kZipMaxEntryLoad;
  // The "HEAD" prefix lets the streaming check recognise the start of the entry after four bytes,
  // without inflating the whole of it.
  ZipEntrySpec too_big = test::DeflatedPrefixThenZerosEntry("big.bin", "HEAD", kZipMaxEntryLoad);

  const LoadCase cases[] = {
      {"deflated", {"a.txt", "deflated bytes deflated bytes"}, 0, "deflated bytes deflated bytes"},
      {"stored", {"b.txt", "stored bytes", ZipEntrySpec::Method::kStored}, 0, "stored bytes"},
      {"empty", {"c.txt", ""}, 0, ""},
      {"wrong crc", wrong_crc, kZipCrcMismatch, ""},
      {"recorded size above the data", at_bound_raw, kZipShortRead, ""},
      {"above the bound", too_big, kZipTooLarge, ""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = ZipBuilder().Add(c.entry).Build();
    ASSERT_FALSE(bytes.empty());
    Archive archive = OpenMemory(bytes);
    ASSERT_NE(archive, nullptr);
    // Invalid start values make sure the load sets both outputs on every path: a failure has to
    // replace them with null and 0, and an untouched pointer of 1 would not survive the `free`
    // below.
    uint8_t* block = reinterpret_cast<uint8_t*>(1);
    int32_t length = -1;
    EXPECT_EQ(ZipLoadCurrentEntry(archive.get(), &block, &length), c.code);
    if (c.code == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(length)), c.bytes);
    } else {
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(length, 0);
    }
    // The caller owns the loaded block and releases it with `free`. After a failed load the
    // pointer is null, for which `free` does nothing, so no branch is needed.
    std::free(block);

    // The stream: over the loaded block, streamed for the big entry, refused otherwise.
    ZipEntryStream stream;
    int opened = ZipOpenEntryStream(archive.get(), &stream);
    // Gives a stream for "deflated", "stored" and "above the bound". The empty entry, the wrong
    // CRC and the short read give none: only the size bound makes the open fall back to streaming,
    // not other load errors.
    bool expect_stream = (c.code == 0 && !c.bytes.empty()) || c.code == kZipTooLarge;
    EXPECT_EQ(opened, expect_stream ? 1 : 0);
    if (opened == 1 && c.code == 0) {
      EXPECT_FALSE(stream.streaming());
      EXPECT_EQ(ReadAll(stream.bio), c.bytes);
    }
    if (opened == 1 && c.code == kZipTooLarge) {
      EXPECT_TRUE(stream.streaming());
      char head[8] = {};
      EXPECT_EQ(BIO_read(stream.bio, head, 4), 4);
      EXPECT_EQ(std::string(head, 4), "HEAD");
    }
    // Called even when the open was refused, so releasing has to cope with a stream that never got
    // a BIO.
    ZipReleaseEntryStream(&stream);
    EXPECT_EQ(stream.bio, nullptr);
  }
  uint8_t* block = nullptr;
  int32_t length = 0;
  EXPECT_EQ(ZipLoadCurrentEntry(nullptr, &block, &length), kZipNoArchive);
}

// A "zip method" BIO over the current entry of an archive, as the streaming path makes it.
struct ZipBio {
  // The entry must be open before the BIO is attached and read. If a step fails, `bio` stays null,
  // which is why each test asserts on it first.
  explicit ZipBio(const std::string& content)
      : bytes(ZipBuilder().Add("entry.txt", content).Build()), archive(OpenMemory(bytes)) {
    if (archive == nullptr || ZipOpenCurrentEntry(archive.get()) != UNZ_OK) return;
    bio = BIO_new(BIO_s_zip());
    if (bio != nullptr) BIO_ctrl(bio, kBioZipSetArchive, 0, archive.get());
  }
  // Runs before the members are destroyed, so the BIO is gone while the archive it points to is
  // still open. `BIO_free` accepts null.
  ~ZipBio() { BIO_free(bio); }
  // The order of these members matters: `archive` reads from `bytes`, so `bytes` must be
  // initialised first and destroyed last.
  std::string bytes;
  Archive archive;
  BIO* bio = nullptr;
};

TEST(BioZipTest, GetsSplitsLinesAtCrAndLfAndLongLines) {
  ZipBio crlf("ab\r\ncd");
  ASSERT_NE(crlf.bio, nullptr);
  char line[256];
  // CR and LF each end a line and are kept in it, so one CRLF costs two calls: "ab\r" (3), then
  // "\n" (1), then "cd" (2), then 0 at the end.
  EXPECT_EQ(BIO_gets(crlf.bio, line, sizeof(line)), 3);
  EXPECT_STREQ(line, "ab\r");
  EXPECT_EQ(BIO_gets(crlf.bio, line, sizeof(line)), 1);
  EXPECT_STREQ(line, "\n");
  EXPECT_EQ(BIO_gets(crlf.bio, line, sizeof(line)), 2);
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(BIO_gets(crlf.bio, line, sizeof(line)), 0);
  EXPECT_EQ(BIO_eof(crlf.bio), 1);

  ZipBio long_line(std::string(300, 'x'));
  ASSERT_NE(long_line.bio, nullptr);
  // The filler shows that the terminator at index 255 was written by the call. A 256-byte buffer
  // takes 255 characters plus the NUL, leaving 300 - 255 = 45 for the next call.
  std::memset(line, 'z', sizeof(line));
  EXPECT_EQ(BIO_gets(long_line.bio, line, sizeof(line)), 255);
  EXPECT_EQ(line[254], 'x');
  EXPECT_EQ(line[255], '\0');
  EXPECT_EQ(BIO_gets(long_line.bio, line, sizeof(line)), 45);
  EXPECT_EQ(BIO_gets(long_line.bio, nullptr, 10), -1);
}

TEST(BioZipTest, ResetRestartsTheEntryAndOtherOperationsAreRefused) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
  ZipBio zip(content);
  ASSERT_NE(zip.bio, nullptr);
  EXPECT_EQ(BIO_method_type(zip.bio), 0x0402);
  EXPECT_STREQ(BIO_method_name(zip.bio), "zip method");
  // Mixed line and block reads see the bytes in order.
  char line[16];
  // The content has no line break, so the 16-byte buffer sets the limit: 15 letters and a NUL. The
  // block reads that follow must continue at byte 15, with nothing lost or repeated.
  EXPECT_EQ(BIO_gets(zip.bio, line, sizeof(line)), 15);
  EXPECT_EQ(content.substr(0, 15) + ReadAll(zip.bio, 777), content);
  EXPECT_EQ(BIO_eof(zip.bio), 1);
  EXPECT_EQ(BIO_reset(zip.bio), 1);
  EXPECT_EQ(BIO_eof(zip.bio), 0);
  char head[5] = {};
  EXPECT_EQ(BIO_read(zip.bio, head, 4), 4);
  EXPECT_STREQ(head, "abcd");
  EXPECT_EQ(BIO_write(zip.bio, "x", 1), -1);
  EXPECT_EQ(BIO_puts(zip.bio, "x"), -1);
  EXPECT_EQ(BIO_seek(zip.bio, 0), 0);  // seeking does nothing
  EXPECT_EQ(BIO_flush(zip.bio), 1);
  EXPECT_EQ(BIO_get_close(zip.bio), 1);
  // Attaching null detaches the archive. The handle itself still belongs to the fixture's
  // `archive` member, which closes it later.
  EXPECT_EQ(BIO_ctrl(zip.bio, kBioZipSetArchive, 0, nullptr), 0);
  EXPECT_EQ(BIO_read(zip.bio, head, 4), -1);  // no archive attached any more
}

TEST(ZipBudgetTest, InflatingStopsAtTheBudget) {
  std::string bytes = ZipBuilder().Add("a.bin", std::string(1000, 'a')).Build();
  Archive archive = OpenMemory(bytes);
  ASSERT_NE(archive, nullptr);
  // The budget counts inflated bytes over the life of the archive, not per entry. The first load
  // uses all 1000, so reopening the same entry succeeds but its first read is refused.
  ZipSetInflateBudget(archive.get(), 1000);
  // Exactly the budget: the entry ends where the budget does.
  uint8_t* block = nullptr;
  int32_t length = 0;
  EXPECT_EQ(ZipLoadCurrentEntry(archive.get(), &block, &length), 0);
  std::free(block);
  EXPECT_FALSE(ZipBudgetExceeded(archive.get()));
  EXPECT_EQ(ZipInflatedBytes(archive.get()), 1000u);
  // One byte more is refused, and the archive remembers it.
  ASSERT_EQ(ZipOpenCurrentEntry(archive.get()), UNZ_OK);
  char buffer[16];
  EXPECT_EQ(ZipReadCurrentEntry(archive.get(), buffer, sizeof(buffer)), kZipBudgetExceeded);
  EXPECT_TRUE(ZipBudgetExceeded(archive.get()));
  // Teardown of an entry cut short: what the close reports is not under test here.
  (void)ZipCloseCurrentEntry(archive.get());
}

// Writes one entry named "suspicious" through the memory window.
bool WriteThroughWindow(MemZipWindow* window, const std::string& content) {
  zlib_filefunc_def table;
  FillMemZipWindowFileFunc(&table);
  // minizip hands the path argument unchanged to the table's open function, so the window pointer
  // travels disguised as a file name.
  zipFile zip =
      zipOpen2(reinterpret_cast<const char*>(window), APPEND_STATUS_CREATE, nullptr, &table);
  if (zip == nullptr) return false;
  zip_fileinfo info{};
  bool ok =
      zipOpenNewFileInZip(zip, "suspicious", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION) == ZIP_OK &&
      zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK &&
      zipCloseFileInZip(zip) == ZIP_OK;
  // `zipClose` comes first so that it runs even when writing failed, which frees the handle. It
  // also writes the central directory, so a window that is slightly too small may fail only here.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

TEST(MemZipWindowTest, WriterFitsOrFails) {
  std::string content;
  // Produces varied digits ("0", "919", "838", "757", ...) so that deflate cannot shrink the
  // content to almost nothing. The archive has to be over 100 bytes yet fit the 64 KiB window.
  for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919 % 1000);
  std::vector<uint8_t> big(64 * 1024);
  MemZipWindow window{};
  MemZipWindowInit(&window, big.data(), static_cast<uint32_t>(big.size()));
  ASSERT_TRUE(WriteThroughWindow(&window, content));
  const uint32_t archive_size = window.written;
  ASSERT_GT(archive_size, 100u);
  ASSERT_LT(archive_size, big.size());

  // The archive in the window reads back.
  Archive archive(ZipOpenMemory(big.data(), static_cast<int32_t>(archive_size)));
  ASSERT_NE(archive, nullptr);
  std::string name;
  ASSERT_EQ(ZipCurrentEntryName(archive.get(), &name), UNZ_OK);
  EXPECT_EQ(name, "suspicious");
  uint8_t* block = nullptr;
  int32_t length = 0;
  ASSERT_EQ(ZipLoadCurrentEntry(archive.get(), &block, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(length)), content);
  std::free(block);

  // A window of exactly the archive's size is enough; one byte less is not.
  std::vector<uint8_t> exact(archive_size);
  MemZipWindow exact_window{};
  MemZipWindowInit(&exact_window, exact.data(), archive_size);
  EXPECT_TRUE(WriteThroughWindow(&exact_window, content));
  EXPECT_EQ(exact_window.written, archive_size);
  std::vector<uint8_t> small(archive_size - 1);
  MemZipWindow small_window{};
  MemZipWindowInit(&small_window, small.data(), archive_size - 1);
  EXPECT_FALSE(WriteThroughWindow(&small_window, content));
  // Even after a failed write the count stays within the capacity, so `written` never claims bytes
  // beyond the block.
  EXPECT_LE(small_window.written, archive_size - 1);

  // A used window cannot be opened again; an empty one not at all.
  EXPECT_FALSE(WriteThroughWindow(&window, content));
  MemZipWindow empty{};
  MemZipWindowInit(&empty, big.data(), 0);
  EXPECT_FALSE(WriteThroughWindow(&empty, content));
}

TEST(MemZipWindowTest, SeekRules) {
  uint8_t block[10];
  MemZipWindow window{};
  MemZipWindowInit(&window, block, sizeof(block));
  zlib_filefunc_def table;
  FillMemZipWindowFileFunc(&table);
  // The open returns the window itself as the stream, so position and error state live in the
  // caller's struct.
  void* stream = table.zopen_file(nullptr, reinterpret_cast<const char*>(&window), 0);
  ASSERT_EQ(stream, &window);
  EXPECT_EQ(table.zseek_file(nullptr, stream, 9, ZLIB_FILEFUNC_SEEK_SET), 0);
  // A relative seek may land exactly on the window's size: 9 + 1 = 10 of 10. The absolute seek to
  // the same position is refused further down, so the two origins have different limits.
  EXPECT_EQ(table.zseek_file(nullptr, stream, 1, ZLIB_FILEFUNC_SEEK_CUR), 0);
  EXPECT_EQ(table.ztell_file(nullptr, stream), 10);
  EXPECT_EQ(table.zseek_file(nullptr, stream, 0, 9), -1);  // unknown origin: no error set
  EXPECT_EQ(table.zerror_file(nullptr, stream), 0);
  // From the start to exactly the window's size is refused and marks the window.
  EXPECT_EQ(table.zseek_file(nullptr, stream, 10, ZLIB_FILEFUNC_SEEK_SET), -1);
  EXPECT_EQ(table.zerror_file(nullptr, stream), kMemZipWindowError);
  // With the END origin the offset is ignored: 12345 is neither applied nor refused, and the
  // position reads 10. The call succeeds although the window is already marked with an error.
  EXPECT_EQ(table.zseek_file(nullptr, stream, 12345, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(table.ztell_file(nullptr, stream), 10);
  EXPECT_EQ(table.zwrite_file(nullptr, stream, "abc", 3), 0u);  // full
  EXPECT_EQ(table.zclose_file(nullptr, stream), 0);
  EXPECT_EQ(table.zclose_file(nullptr, nullptr), -1);
}

}  // namespace
}  // namespace nimbix
