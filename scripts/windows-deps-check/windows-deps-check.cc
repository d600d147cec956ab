// Calls each cross-built dependency once under Wine, so a broken build of one
// of them shows up before the project's own Windows build uses it.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <windows.h>
#include <pugixml.hpp>

// iowin32.h needs windows.h and ioapi.h (through zip.h) first.
#include <minizip/iowin32.h>

#include <array>
#include <cstdio>
#include <string>

#include "check.pb.h"

namespace {

// Each byte gives two lower-case digits, the high four bits first, so 0xa9 becomes "a9" and a
// 20-byte SHA-1 becomes 40 characters.
std::string hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string temp_path(const char* name) {
  char dir[MAX_PATH];
  // GetTempPathA returns the length without the terminator and ends the path with a backslash, so
  // the name can follow directly. The process id comes last, after any extension, and keeps runs
  // that overlap from sharing a file.
  DWORD n = GetTempPathA(sizeof dir, dir);
  return std::string(dir, n) + name + std::to_string(GetCurrentProcessId());
}

TEST(OpenSsl, Sha1OfAbc) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success and sets size to the 20 bytes it wrote. The assertion ends the
  // test on failure, before hex could read an unfilled md.
  ASSERT_EQ(EVP_Digest("abc", 3, md, &size, EVP_sha1(), nullptr), 1);
  EXPECT_EQ(hex(md, size), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sodium, BoxKeypairAndSealRoundTrip) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so both non-negative results pass.
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_box_SECRETKEYBYTES> sk{};
  ASSERT_EQ(crypto_box_keypair(pk.data(), sk.data()), 0);
  EXPECT_NE(pk, decltype(pk){});
  const unsigned char msg[] = "nimbix";
  // sizeof msg counts the terminator, so 7 bytes are sealed and come back. That is what lets the
  // opened buffer be read as a C string below.
  std::array<unsigned char, sizeof msg + crypto_box_SEALBYTES> sealed{};
  ASSERT_EQ(crypto_box_seal(sealed.data(), msg, sizeof msg, pk.data()), 0);
  std::array<unsigned char, sizeof msg> opened{};
  ASSERT_EQ(crypto_box_seal_open(opened.data(), sealed.data(), sealed.size(), pk.data(), sk.data()),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data())), "nimbix");
}

TEST(Zlib, CompressRoundTrip) {
  const std::string text(1000, 'z');
  std::array<Bytef, 128> packed{};
  // packed_size goes in as the room available and comes out as the bytes written; back_size works
  // the same way for uncompress.
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  // A thousand equal bytes shrink to far less than 64, so output that was merely stored would fail
  // here.
  EXPECT_LT(packed_size, 64u);
  std::string back(text.size(), '\0');
  uLongf back_size = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&back[0]), &back_size, packed.data(), packed_size),
            Z_OK);
  EXPECT_EQ(back, text);
}

TEST(Minizip, MissingFileFailsToOpen) {
  EXPECT_EQ(unzOpen64(temp_path("nimbix-missing.zip").c_str()), nullptr);
}

TEST(Minizip, WritesAndReadsAnEntryThroughWin32Io) {
  const std::string path = temp_path("nimbix-check.zip");
  zlib_filefunc64_def io;
  // The same table of Win32 file functions serves the writer and the reader, so both directions
  // are exercised.
  fill_win32_filefunc64A(&io);
  zipFile zf = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  ASSERT_NE(zf, nullptr);
  ASSERT_EQ(zipOpenNewFileInZip64(zf, "a.txt", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  6, 0),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zf, "hello", 5), ZIP_OK);
  ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  // zipClose writes the central directory, which the reader needs to find the entry, so it has to
  // come before unzOpen2_64.
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  unzFile uf = unzOpen2_64(path.c_str(), &io);
  ASSERT_NE(uf, nullptr);
  ASSERT_EQ(unzLocateFile(uf, "a.txt", 0), UNZ_OK);
  ASSERT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
  // The zeroed buffer leaves a terminator after the 5 bytes read, which EXPECT_STREQ relies on.
  char buf[16] = {};
  EXPECT_EQ(unzReadCurrentFile(uf, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  unzCloseCurrentFile(uf);
  unzClose(uf);
  // The reader is closed first because Windows can refuse to delete a file that is still open.
  DeleteFileA(path.c_str());
}

TEST(Curl, EasyInitAndRefusedConnection) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  EXPECT_NE(std::string(curl_version()).find("libcurl/"), std::string::npos);
  // Port 9 on the loopback is closed here; the point is that Winsock is wired up.
  curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:9/");
  // The option is read as a long from a variadic call, hence the L suffix. A connection that timed
  // out would return a different code and fail the test.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_COULDNT_CONNECT);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
}

TEST(ProtobufLite, GeneratedMessageRoundTrip) {
  depcheck::Probe probe;
  probe.set_name("apk");
  probe.set_size(1234567);
  const std::string wire = probe.SerializeAsString();
  // Parsing into a second message means the values checked below can only have come from the
  // serialized bytes.
  depcheck::Probe back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.name(), "apk");
  EXPECT_EQ(back.size(), 1234567u);
}

TEST(Pugixml, ParsesAnAttribute) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<manifest package=\"com.example\"/>"));
  // A missing node or attribute reads as an empty string in pugixml, so a bad parse fails the
  // comparison and does not crash.
  EXPECT_STREQ(doc.child("manifest").attribute("package").value(), "com.example");
}

TEST(Gmock, MatchersWork) {
  EXPECT_THAT(std::string("libNimbix"), ::testing::HasSubstr("Nimbix"));
}

}  // namespace
