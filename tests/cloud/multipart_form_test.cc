// The form reader of the HTTP layer: forms as libcurl writes them, and the ways a hostile one
// fails to parse.
#include "http/multipart_form.h"

#include <gtest/gtest.h>

namespace nimbix::cloud {
namespace {

// The three parts differ on purpose: bytes that resemble a delimiter, an empty content with an
// unquoted name and a semicolon inside a quoted filename, and a name that is present but empty.
TEST(MultipartForm, ReadsPartsInOrderWithNamesFilenamesAndBytes) {
  // The line end before a delimiter belongs to the delimiter, not to the content. The first part
  // therefore keeps 9 bytes: 0x0b, a line end, the four characters --Xy and one more line end.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"SuspiciousFileinfo\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\x0b\r\n--Xy\r\n"  // a near-delimiter inside the bytes
      "\r\n--XyZ\r\n"
      "content-disposition: form-data; filename=\"a;b.bin\"; NAME=SuspiciousFiledata1\r\n\r\n"
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"\"\r\n\r\n"
      "x\r\n--XyZ--\r\nan epilogue";
  // Both spellings must give the same result: the media type ignores case, the boundary may be
  // quoted, and it need not be the first parameter.
  for (const char* type : {"multipart/form-data; boundary=XyZ",
                           "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\""}) {
    std::vector<HttpPart> parts;
    std::string error;
    ASSERT_TRUE(ParseMultipartForm(type, body, &parts, &error)) << type << ": " << error;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "SuspiciousFileinfo");
    EXPECT_EQ(parts[0].filename, "");
    EXPECT_EQ(parts[0].content, "\x0b\r\n--Xy\r\n");
    EXPECT_EQ(parts[1].name, "SuspiciousFiledata1");
    EXPECT_EQ(parts[1].filename, "a;b.bin");
    // Only the delimiter's own line end follows the blank line of the headers, so nothing is left
    // for the content.
    EXPECT_EQ(parts[1].content, "");
    // An empty name is accepted, unlike a missing one, which the refusal test expects to fail.
    EXPECT_EQ(parts[2].name, "");
    EXPECT_EQ(parts[2].content, "x");
  }
  // A preamble before the first delimiter is skipped.
  std::vector<HttpPart> parts;
  std::string error;
  ASSERT_TRUE(
      ParseMultipartForm("multipart/form-data; boundary=b",
                         "preamble\r\n--b\r\nContent-Disposition: form-data; name=n\r\n\r\nv"
                         "\r\n--b--",
                         &parts, &error))
      << error;
  // The last delimiter here ends the body without a line end after it, and the part is still
  // complete.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].content, "v");
}

TEST(MultipartForm, RefusesWhatDoesNotParseSayingWhy) {
  // A well-formed form with boundary b, so in the cases that use it only the content type can be
  // the cause of the refusal.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=n\r\n\r\nv\r\n--b--";
  struct Case {
    std::string type;
    std::string body;
    const char* why;
  };
  // The run of 71 characters is one more than MIME allows for a boundary. The bodies further down
  // each stop or go wrong one stage later than the one before: after the delimiter, within the
  // headers, at the missing name, and at the missing closing delimiter.
  const Case cases[] = {
      {"multipart/form-data", part, "boundary does not parse"},
      {"multipart/form-data; boundary=", part, "boundary does not parse"},
      {"multipart/form-data; boundary=\"b", part, "boundary does not parse"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), part, "boundary does not parse"},
      {"text/plain; boundary=b", part, "boundary does not parse"},
      {"multipart/form-data; boundary=c", part, "does not start with its boundary"},
      {"multipart/form-data; boundary=b", "--bX\r\n", "not followed by a line end"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=n\r\n",
       "headers are cut short"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: a/b\r\n\r\nv\r\n--b--",
       "has no name"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=n\r\n\r\nv",
       "cut short"},
      {"multipart/form-data; boundary=b", "", "does not start with its boundary"},
  };
  for (const Case& c : cases) {
    // Starts with one part so that a parser which clears or extends the output before it fails
    // would change the size.
    std::vector<HttpPart> parts = {{"kept", "", ""}};
    std::string error;
    EXPECT_FALSE(ParseMultipartForm(c.type, c.body, &parts, &error)) << c.type << " " << c.body;
    // Only a fragment of the message is compared, so the wording around it is free to change.
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(parts.size(), 1u);  // untouched
  }
}

}  // namespace
}  // namespace nimbix::cloud
