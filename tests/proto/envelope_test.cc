/*
 * Exercises the envelope codec from both sides: bytes decoded into a Response, and a Request
 * encoded into a byte vector. Table-driven cases start from a small valid message, damage or
 * extend it, and hold the codec's answer against protobuf's own IsInitialized and serializers.
 * Others feed hand-written wire bytes, so a fault shared by encoder and decoder cannot hide. The
 * last test swaps the process-wide fd 2 for a file, so output from another thread at that moment
 * would land in its capture.
 */
#include "proto/envelope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "proto/cloudquery.pb.h"
#include "support/temp_dir.h"

namespace nimbix {
namespace {

using mobile::info::Request;
using mobile::info::Response;

// Copies by iterator range, so zero bytes inside the message survive and the result can be
// compared with serializer output.
std::string Bytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// The length travels separately from the pointer, because encoded messages contain zero bytes: the
// smallest valid reply ends in one.
bool Decode(Response* r, const std::string& bytes) {
  return DecodeEnvelope(r, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Fills the required fields of each record kind; the cases then knock one out.
void Complete(mobile::info::CloudQueryResponseBody::AppInfo* a) {
  a->set_id(1);
  // Empty but set. Presence is tracked apart from the value, so this satisfies the required check
  // and is written as a tag with length 0.
  a->set_aux_bytes2("");
  a->set_file_sha1(std::string(20, 'S'));
  a->set_level(30);
  a->set_sub_level(2);
  // Set on purpose although false is also the default: leaving it out makes the record incomplete,
  // as the case without upload_flag shows.
  a->set_upload_flag(false);
}
void Complete(mobile::info::CloudQueryResponseBody::VeskInfo* v) {
  v->set_id(2);
  v->set_file_sha1("");
  v->set_level(45);
  v->set_sub_level(1);
  v->set_score(90);
}
void Complete(mobile::info::TokenResponseBody::AppInfo* t) {
  // Present though empty, as in the overloads above; the token cases remove or change one field at
  // a time from this baseline.
  t->set_aux_bytes1("");
  t->set_need_upload(true);
  t->set_upload_url("http://u");
  t->set_chunk_count(3);
  t->set_chunk_size(4096);
  t->set_chunk_index(1);
}

// Baseline of the cases: a header with error_code 0. Because the zero is set explicitly it is
// still encoded, giving the four bytes 0A 02 08 00.
Response OkResponse() {
  Response r;
  r.mutable_header()->set_error_code(0);
  return r;
}

// Required fields are checked through the whole message tree, so one gap in a nested record fails
// the entire decode, not just that record. Each case starts from OkResponse and applies fill to
// it.
TEST(DecodeEnvelope, RequiredFieldsAnywhereDecideTheWholeDecode) {
  struct Case {
    const char* what;
    std::function<void(Response*)> fill;
    // Expected result of both IsInitialized on the built message and the decode of its bytes.
    bool decodes;
  };
  const Case cases[] = {
      {"header only", [](Response*) {}, true},
      {"complete body but no header",
       [](Response* r) {
         // Takes away the baseline header. The upload body is complete, so the missing header is
         // the one possible cause of the failure.
         r->clear_header();
         r->mutable_upload_body()->set_result_code(0);
       },
       false},
      {"header without error_code", [](Response* r) { r->mutable_header()->Clear(); }, false},
      {"complete query verdicts",
       [](Response* r) {
         Complete(r->mutable_cloud_query_body()->add_app_infos());
         Complete(r->mutable_cloud_query_body()->add_vesk_infos());
       },
       true},
      {"AppInfo without upload_flag",
       [](Response* r) {
         auto* a = r->mutable_cloud_query_body()->add_app_infos();
         Complete(a);
         // Clearing removes the presence, not just the value. A getter would still answer false,
         // but the field is no longer encoded.
         a->clear_upload_flag();
       },
       false},
      {"second AppInfo without id",
       [](Response* r) {
         // The first record is complete, so a check that stopped after one element of the list
         // would wrongly accept this message.
         Complete(r->mutable_cloud_query_body()->add_app_infos());
         auto* a = r->mutable_cloud_query_body()->add_app_infos();
         Complete(a);
         a->clear_id();
       },
       false},
      {"VeskInfo without score",
       [](Response* r) {
         auto* v = r->mutable_cloud_query_body()->add_vesk_infos();
         Complete(v);
         v->clear_score();
       },
       false},
      {"ActionRevise inside AppInfo without aux_int2",
       [](Response* r) {
         auto* a = r->mutable_cloud_query_body()->add_app_infos();
         Complete(a);
         // The gap sits three levels down: body, AppInfo, ActionRevise. aux_int1 is present and
         // aux_int2 is not.
         a->add_action_revises()->set_aux_int1(1);
       },
       false},
      {"token answer without chunk_index",
       [](Response* r) {
         auto* t = r->mutable_token_body()->add_app_infos();
         Complete(t);
         t->clear_chunk_index();
       },
       false},
      {"token answer with need_upload false",
       [](Response* r) {
         auto* t = r->mutable_token_body()->add_app_infos();
         Complete(t);
         // The value plays no part in the check; a false need_upload is as present as a true one.
         t->set_need_upload(false);
       },
       true},
      {"upload body without result_code", [](Response* r) { r->mutable_upload_body(); }, false},
      {"upgrade body without aux_str1", [](Response* r) { r->mutable_upgrade_body(); }, false},
      {"complete register body beside the verdicts",
       [](Response* r) {
         Complete(r->mutable_cloud_query_body()->add_app_infos());
         r->mutable_register_body()->set_aux_bytes1("b");
         r->mutable_register_body()->set_aux_uint2(2);
       },
       true},
      {"register body without aux_uint2",
       [](Response* r) {
         Complete(r->mutable_cloud_query_body()->add_app_infos());
         // The verdict beside it is complete, so an incomplete register body alone is enough to
         // reject the reply.
         r->mutable_register_body()->set_aux_bytes1("b");
       },
       false},
      {"config Section without name",
       [](Response* r) { r->mutable_cloud_config_body()->mutable_config()->add_sections(); },
       false},
      {"config Section pair without value",
       [](Response* r) {
         auto* s = r->mutable_cloud_config_body()->mutable_config()->add_sections();
         s->set_name("n");
         // The Section itself has its name; what fails is the pair inside it, which has a key and
         // no value.
         s->add_pairs()->set_key("k");
       },
       false},
      {"top-level config pair without value",
       [](Response* r) {
         // The same gap in a pair that hangs directly on the config, outside a Section.
         r->mutable_cloud_config_body()->mutable_config()->add_pairs()->set_key("k");
       },
       false},
      {"complete config",
       [](Response* r) {
         auto* ini = r->mutable_cloud_config_body()->mutable_config();
         auto* s = ini->add_sections();
         s->set_name("n");
         s->add_pairs()->set_key("k");
         s->mutable_pairs(0)->set_value("v");
         ini->add_pairs()->set_key("k");
         // An empty value counts as present, unlike the missing value in the two cases above.
         ini->mutable_pairs(0)->set_value("");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response built = OkResponse();
    c.fill(&built);
    ASSERT_EQ(built.IsInitialized(), c.decodes);  // the case builds what it says
    // The partial serializer skips the required-field check, which the incomplete cases would
    // otherwise trip.
    const std::string bytes = built.SerializePartialAsString();
    // Empty input is refused for its length alone, so an empty string here would make a failing
    // case pass for the wrong reason.
    ASSERT_FALSE(bytes.empty());
    Response decoded;
    EXPECT_EQ(Decode(&decoded, bytes), c.decodes);
    if (c.decodes) {
      // Encoding the result again must give the same bytes, which catches a field that was dropped
      // or altered on the way.
      EXPECT_EQ(decoded.SerializeAsString(), bytes);
    }
  }
}

TEST(DecodeEnvelope, ReadsTheVerdictFields) {
  Response built = OkResponse();
  // A nonzero error_code is ordinary content to the decoder; it does not turn the decode into a
  // failure.
  built.mutable_header()->set_error_code(3);
  auto* a = built.mutable_cloud_query_body()->add_app_infos();
  Complete(a);
  a->set_trojan_name("Trojan.X");
  const std::string bytes = built.SerializeAsString();
  Response r;
  ASSERT_TRUE(Decode(&r, bytes));
  EXPECT_EQ(r.header().error_code(), 3);
  ASSERT_EQ(r.cloud_query_body().app_infos_size(), 1);
  EXPECT_EQ(r.cloud_query_body().app_infos(0).trojan_name(), "Trojan.X");
  EXPECT_EQ(r.cloud_query_body().app_infos(0).level(), 30);
  // A body that was not sent stays absent, so callers can tell which kind of answer arrived.
  EXPECT_FALSE(r.has_token_body());
}

TEST(DecodeEnvelope, SkipsUnknownFieldNumbers) {
  // header {error_code 5, 9: varint}, then unknown fields of every wire type at the top level,
  // and a verdict record carrying an unknown field 19 (a number its record leaves out).
  mobile::info::CloudQueryResponseBody::AppInfo a;
  Complete(&a);
  // A tag is the field number shifted left by three, plus the wire type. Field 19 as a varint
  // gives 152, which takes two bytes: 98 01.
  std::string app = a.SerializeAsString() + std::string("\x98\x01\x07", 3);  // 19: 7
  // The length is written as one raw byte, which is a valid varint only below 128. The record has
  // 32 bytes plus 3 for the unknown field, 35 in all, and the body 37.
  std::string body = std::string("\x0A", 1) + static_cast<char>(app.size()) + app;
  // The header's length 4 covers error_code (08 05) and unknown field 9 (48 01). Field 105 gives
  // tag 840, encoded C8 06 as a varint and CA 06 as bytes. The explicit string lengths must match
  // the literals when these are edited.
  const std::string bytes = std::string("\x0A\x04\x08\x05\x48\x01", 6) +  // header, 9: 1
                            std::string("\x12", 1) + static_cast<char>(body.size()) + body +
                            std::string("\xC8\x06\x2A", 3) +          // 105: varint 42
                            std::string("\xCA\x06\x03xyz", 6) +       // 105: bytes "xyz"
                            std::string("\x45\x01\x02\x03\x04", 5) +  // 8: fixed32
                            std::string("\x41\x01\x02\x03\x04\x05\x06\x07\x08", 9);  // 8: fixed64
  Response r;
  ASSERT_TRUE(Decode(&r, bytes));
  EXPECT_EQ(r.header().error_code(), 5);
  ASSERT_EQ(r.cloud_query_body().app_infos_size(), 1);
  EXPECT_EQ(r.cloud_query_body().app_infos(0).id(), 1);
  EXPECT_EQ(r.cloud_query_body().app_infos(0).file_sha1(), std::string(20, 'S'));
}

TEST(DecodeEnvelope, RejectsMalformedBytes) {
  const std::string ok = OkResponse().SerializeAsString();  // 0A 02 08 00
  // The truncated header promises two bytes and has one; the next case promises nine and has two.
  // A trailing zero is read as a tag with field number 0, which is illegal. 0F is field 1 with the
  // undefined wire type 7. 08 00 is field 1 as a varint, which cannot serve as the header, so the
  // required header is missing.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated header", ok.substr(0, 3)},
      {"length past the end", std::string("\x0A\x09\x08\x00", 4)},
      {"field number 0", std::string("\x00\x00", 2)},
      {"trailing zero terminator", ok + std::string(1, '\0')},
      {"wire type 7", std::string("\x0A\x02\x08\x00\x0F", 5)},
      {"header of the wrong wire type", std::string("\x08\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    EXPECT_FALSE(Decode(&r, c.bytes));
  }
  // The packet layer's terminator is left out by passing one byte less.
  const std::string terminated = ok + std::string(1, '\0');
  Response r;
  // The same five bytes fail above as "trailing zero terminator"; with length 4 the zero is not
  // read.
  EXPECT_TRUE(DecodeEnvelope(&r, terminated.data(), static_cast<int32_t>(terminated.size() - 1)));
}

// A reply of the packet layer ends in one zero byte that is not part of the message.
TEST(DecodeReplyEnvelope, DropsTheLastByteOnly) {
  const std::string ok = OkResponse().SerializeAsString();
  auto reply = [](const std::string& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  // The last byte goes whatever its value. A message without terminator therefore loses a real
  // byte and becomes the truncated 0A 02 08, while a lone terminator leaves nothing to decode.
  const struct {
    const char* what;
    std::vector<uint8_t> reply;
    bool decodes;
  } cases[] = {
      {"message and terminator", reply(ok + std::string(1, '\0')), true},
      {"the last byte is dropped unread", reply(ok + "x"), true},
      {"message without terminator", reply(ok), false},
      {"terminator only", reply(std::string(1, '\0')), false},
      {"empty reply", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    // A marker value: a successful decode has to replace it with the 0 from the reply.
    r.mutable_header()->set_error_code(77);
    EXPECT_EQ(DecodeReplyEnvelope(&r, c.reply), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(r.header().error_code(), 0);
    }
  }
}

TEST(DecodeEnvelope, NoBytesFailsWithoutParsing) {
  const std::string ok = OkResponse().SerializeAsString();
  const struct {
    const char* what;
    const void* data;
    int32_t length;
  } cases[] = {
      {"length 0", ok.data(), 0},
      {"negative length", ok.data(), -1},
      {"null pointer", nullptr, static_cast<int32_t>(ok.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    r.mutable_header()->set_error_code(77);
    EXPECT_FALSE(DecodeEnvelope(&r, c.data, c.length));
    EXPECT_EQ(r.header().error_code(), 77);  // not cleared: nothing was parsed
  }
  // A null destination is reported as failure even though the bytes are valid.
  EXPECT_FALSE(DecodeEnvelope(nullptr, ok.data(), static_cast<int32_t>(ok.size())));
}

TEST(DecodeEnvelope, ReplacesEarlierContent) {
  Response r;
  // Content that the new bytes do not mention. A decode that merged instead of replacing would
  // overwrite error_code but keep this body.
  Complete(r.mutable_cloud_query_body()->add_app_infos());
  r.mutable_header()->set_error_code(9);
  ASSERT_TRUE(Decode(&r, OkResponse().SerializeAsString()));
  EXPECT_EQ(r.header().error_code(), 0);
  EXPECT_FALSE(r.has_cloud_query_body());
}

TEST(EncodeEnvelope, ProducesExactlyTheMessageBytes) {
  Request r;
  r.mutable_header()->set_version(11);
  r.mutable_header()->set_product_id(101);
  r.mutable_cloud_query_body()->add_app_infos()->set_id(4);
  std::vector<uint8_t> out(100, 0xEE);  // earlier content must not survive
  ASSERT_TRUE(EncodeEnvelope(r, &out));
  // Also checks the size: the vector has to shrink from 100 bytes to the 12 of this message.
  EXPECT_EQ(Bytes(out), r.SerializeAsString());
}

TEST(EncodeEnvelope, DoesNotCheckRequiredFields) {
  Request r;
  r.mutable_header()->set_version(11);                         // product_id missing
  r.mutable_token_body()->add_app_infos()->set_file_md5("m");  // file_sha1 missing
  // Confirms that the message really is incomplete, so the success below means something.
  ASSERT_FALSE(r.IsInitialized());
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodeEnvelope(r, &out));
  // 0A 02 08 0B is the header with version 11. 1A 05 opens token_body, 0A 03 its one app record,
  // and 0A 01 "m" is file_md5.
  EXPECT_EQ(Bytes(out), std::string("\x0A\x02\x08\x0B\x1A\x05\x0A\x03\x0A\x01m", 11));
}

TEST(EncodeEnvelope, EmptyMessageFailsAndLeavesTheVectorAlone) {
  std::vector<uint8_t> out = {1, 2, 3};
  // A Request with nothing set encodes to zero bytes, which the encoder reports as failure instead
  // of handing back an empty vector.
  EXPECT_FALSE(EncodeEnvelope(Request(), &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  Request r;
  r.mutable_header();
  ASSERT_TRUE(EncodeEnvelope(r, &out));  // an empty header still is a field
  EXPECT_EQ(Bytes(out), std::string("\x0A\x00", 2));
  EXPECT_FALSE(EncodeEnvelope(r, nullptr));
}

// Redirects this process's fd 2 into a file while alive.
class StderrCapture {
 public:
  // Flushing first sends text buffered earlier to the real stderr. dup keeps that target in saved_
  // before dup2 points fd 2 at the file; the extra descriptor can then be closed, since fd 2 holds
  // the file open.
  StderrCapture() : path_(dir_.File("stderr.txt")) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // Restores fd 2 when a test leaves its scope without calling Stop.
  ~StderrCapture() { Stop(); }
  // Ends the redirection and returns the captured text. The flush has to come before the swap
  // back, or buffered text would reach the real stderr. Later calls skip the restore and just read
  // the file again.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return test::ReadFileBytes(path_);
  }

 private:
  // Declared before path_, whose initializer asks it for a file name; members are built in
  // declaration order.
  test::TempDir dir_;
  std::string path_;
  // -1 means there is nothing to restore.
  int saved_ = -1;
};

TEST(DecodeEnvelope, WritesNothingToStderr) {
  Response missing = OkResponse();
  missing.mutable_cloud_query_body()->add_app_infos()->set_id(1);  // other required fields absent
  const std::string bytes = missing.SerializePartialAsString();

  // The runtime's own full parse logs this failure, which shows that the capture sees it.
  StderrCapture control;
  Response r;
  EXPECT_FALSE(r.ParseFromString(bytes));
  // Stop must run before the next capture starts, or that one would save this file as the stderr
  // to go back to.
  EXPECT_NE(control.Stop().find("mobile.info.Response"), std::string::npos);

  StderrCapture capture;
  EXPECT_FALSE(Decode(&r, bytes));
  // A second kind of failure: malformed bytes, where the length says nine and one byte follows.
  EXPECT_FALSE(Decode(&r, std::string("\x0A\x09\x08", 3)));
  std::vector<uint8_t> out;
  EXPECT_FALSE(EncodeEnvelope(Request(), &out));
  Request uninitialised;
  uninitialised.mutable_header()->set_product_id(1);
  EXPECT_TRUE(EncodeEnvelope(uninitialised, &out));
  EXPECT_EQ(capture.Stop(), "");
}

}  // namespace
}  // namespace nimbix
