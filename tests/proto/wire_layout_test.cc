// The wire layout checked against something other than the generated code: bytes written out
// by hand from the field tables, and protoc's schema-free decoder (--decode_raw), which prints
// every field by number. Values make field types visible: int32 fields carry 1000 + number
// (and one -1, which only a signed varint field writes as ten bytes), uint32 fields one
// 4294967295, int64 fields 2^40, strings and bytes "w" + number (a first byte that can never
// start a nested record, so the decoder prints it as text).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/cloudquery.pb.h"
#include "proto/envelope.h"
#include "support/temp_dir.h"

namespace mobile::info {
namespace {

// Lies above 32 bits with its low 32 bits all zero, so a field narrowed to 32 bits would show 0.
// The one is widened before the shift, because shifting a plain int by 40 is undefined.
constexpr int64_t k2Pow40 = int64_t{1} << 40;

// Takes the size from the iterators, so zero bytes within the encoding are kept.
std::string Bytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// Writes two uppercase digits and a space per byte, the last one included, so expected strings
// must end in a space too. Reading the characters as unsigned keeps the index in range for bytes
// from 80 up: A2 picks digits 10 and 2.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

#if !defined(_WIN32)
// protoc --decode_raw of the bytes; empty when protoc cannot be run.
std::string DecodeRaw(const std::string& bytes) {
  // Holds both the input and the output file, and must live until the output has been read into
  // the return value.
  nimbix::test::TempDir dir;
  const std::string in = dir.Write("message.bin", bytes);
  const std::string out = dir.File("message.txt");
  // The single quotes let the shell accept paths with spaces. Standard input and output are
  // redirected, so the bytes never pass through the command line.
  const std::string command =
      std::string("'") + NIMBIX_PROTOC + "' --decode_raw < '" + in + "' > '" + out + "'";
  // The expected texts are not empty, so a protoc that cannot run makes the comparison fail
  // instead of letting the test pass unnoticed.
  if (std::system(command.c_str()) != 0) return "";
  return nimbix::test::ReadFileBytes(out);
}
#endif

TEST(WireLayout, EmptyLastReqInfoIsTagAndZeroLength) {
  RequestHeader h;
  // Asking for the mutable record is enough to mark it present, even though nothing is set inside.
  h.mutable_last_req_info();
  // Field 20 with wire type 2 gives tag 162, which needs two varint bytes, A2 01; the 00 is the
  // length. The partial serializer is used because the rest of the header is unset.
  EXPECT_EQ(Hex(h.SerializePartialAsString()), "A2 01 00 ");
}

// A query request as the library sends it with default header settings: hand-encoded.
TEST(WireLayout, DefaultQueryRequestMatchesHandEncodedBytes) {
  Request r;
  RequestHeader* h = r.mutable_header();
  h->set_version(11);
  h->set_product_id(101);
  // Set to empty, not left out: it costs the two bytes 1A 00. Dropping such a call would change
  // the message and the header length.
  h->set_machine_id("");
  h->set_option_2(100);
  // An explicit zero is encoded as well, here as 30 00.
  h->set_option_3(0);
  h->set_option_4("");
  h->set_option_5("");
  h->set_option_6("");
  h->set_option_7("");
  h->set_option_8("");
  h->set_option_9(0);
  // Differs in case from the schema default "zh_cn", so it has to be set.
  h->set_language("zh_CN");
  h->set_ext_json("{\"encoding\":\"UTF-8\"}");
  h->mutable_last_req_info();
  CloudQueryRequestBody_AppInfo* a = r.mutable_cloud_query_body()->add_app_infos();
  a->set_id(7);
  a->set_mf_sha1(std::string(20, '\x11'));
  a->set_file_type("apk");
  // 300 needs two varint bytes. The low seven bits are 44, sent with the continuation bit as AC,
  // and the remaining 2 follows as 02.
  a->set_file_size(300);
  CloudQueryRequestBody_VeskInfo* v = r.mutable_cloud_query_body()->add_vesk_infos();
  v->set_id(8);
  // Larger than 32 bits can hold, so it shows that this size is carried in full; it takes five
  // varint bytes.
  v->set_file_size(5000000000);

  std::vector<uint8_t> out;
  ASSERT_TRUE(nimbix::EncodeEnvelope(r, &out));
  // Lengths count the bytes below them, so a changed field alters each enclosing length. The app
  // record has 2 + 22 + 5 + 3 = 32 bytes (20 hex). With tag and length it takes 34, the vesk
  // record 10, and the body 44 (2C). Header numbers 4, 14 and 16 do not appear because their
  // fields are not set.
  const std::string expected =
      // field 1, header: 54 bytes
      "0A 36 "
      "08 0B "                          // 1 version 11
      "10 65 "                          // 2 product_id 101
      "1A 00 "                          // 3 machine_id ""
      "28 64 "                          // 5 option_2 100
      "30 00 "                          // 6 option_3 0
      "3A 00 42 00 4A 00 52 00 5A 00 "  // 7-11 option_4..option_8 ""
      "60 00 "                          // 12 option_9 0
      "6A 05 7A 68 5F 43 4E "           // 13 language "zh_CN"
      "7A 14 7B 22 65 6E 63 6F 64 69 6E 67 22 3A 22 55 54 46 2D 38 22 7D "  // 15 ext_json
      "A2 01 00 "                                                           // 20 last_req_info {}
      // field 2, cloud_query_body: 44 bytes
      "12 2C "
      "0A 20 "                                                              // 1 app_infos: 32 bytes
      "08 07 "                                                              //   1 id 7
      "12 14 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 "  // 2 mf_sha1
      "3A 03 61 70 6B "                                                     // 7 file_type "apk"
      "40 AC 02 "                                                           //   8 file_size 300
      "12 08 "                                                              // 2 vesk_infos: 8 bytes
      "08 08 "                                                              //   1 id 8
      "18 80 E4 97 D0 12 ";  // 3 file_size 5000000000
  // Comparing hex text instead of raw strings makes a mismatch readable in the test output.
  EXPECT_EQ(Hex(Bytes(out)), expected);
}

TEST(WireLayout, FullyFilledRequestDecodesRawToTheFieldTables) {
#if defined(_WIN32)
  // Returns from the test here, so it is reported as skipped and not as passed.
  GTEST_SKIP()
      << "decodes with the build machine's protoc, which a Windows program cannot run and wait for";
#else
  Request r;
  RequestHeader* h = r.mutable_header();
  // version and product_id keep realistic values, 11 and 101, instead of following the 1000 +
  // number pattern.
  h->set_version(11);
  h->set_product_id(101);
  h->set_machine_id("w3");
  h->set_option_1("w4");
  h->set_option_2(1005);
  h->set_option_3(1006);
  h->set_option_4("w7");
  h->set_option_5("w8");
  h->set_option_6("w9");
  h->set_option_7("w10");
  h->set_option_8("w11");
  // A negative int32 is sign-extended to 64 bits on the wire. The raw decoder knows no signedness
  // and prints it as 18446744073709551615.
  h->set_option_9(-1);
  h->set_language("w13");
  h->set_product_name("w14");
  h->set_ext_json("w15");
  h->set_client_tag("w16");
  RequestHeader::LastReqInfo* l = h->mutable_last_req_info();
  l->set_value1(1001);
  l->set_value2(1002);
  l->set_value3(1003);
  l->set_value4(1004);

  // With the values tied to the field numbers, two swapped numbers show up as a line whose number
  // and value disagree, such as 3: "w4".
  CloudQueryRequestBody_AppInfo* a = r.mutable_cloud_query_body()->add_app_infos();
  a->set_id(1001);
  a->set_mf_sha1("w2");
  a->set_file_sha1("w3");
  a->set_cert_fingerprint("w4");
  a->set_aux_int5(1005);
  a->set_aux_str6("w6");
  a->set_file_type("w7");
  a->set_file_size(k2Pow40);
  a->set_file_path("w9");
  a->set_aux_str10("w10");
  a->set_aux_str11("w11");
  a->set_aux_str12("w12");
  a->set_aux_int13(1013);
  a->set_aux_int14(1014);
  a->set_aux_bytes15("w15");
  a->set_aux_bytes16("w16");
  a->set_aux_int17(1017);
  a->set_ext_string("w18");
  a->set_aux_bytes19("w19");
  // A nested record appears in the decoded text as a block under its own number, 20, between the
  // plain fields 19 and 21.
  CloudQueryRequestBody_AdPlugin* p = a->add_ad_plugins();
  p->set_aux_str1("w1");
  p->set_aux_int2(1002);
  a->set_aux_int21(1021);

  CloudQueryRequestBody_VeskInfo* v = r.mutable_cloud_query_body()->add_vesk_infos();
  v->set_id(1001);
  v->set_file_sha1("w2");
  v->set_file_size(k2Pow40);
  v->set_file_path("w4");
  v->set_vesk_buf_type(1005);
  v->set_vesk_buf("w6");
  v->set_vesk_buf_text("w7");
  v->set_aux_int8(1008);
  v->set_aux_str9("w9");
  v->set_aux_str10("w10");
  v->set_ext_string("w11");

  TokenRequestBody::AppInfo* t = r.mutable_token_body()->add_app_infos();
  t->set_file_md5("w1");
  t->set_file_sha1("w2");
  // The largest uint32. Unlike the -1 above it prints as 4294967295, so an accidental change to a
  // signed type would be visible.
  t->set_aux_uint3(4294967295u);
  t->set_maker_domain("w4");
  t->set_file_size(k2Pow40);
  t->set_file_path("w6");
  t->set_aux_uint7(1007);
  t->set_aux_uint8(1008);

  UploadRequestBody::AppInfo* u = r.mutable_upload_body()->add_app_infos();
  UploadRequestBody::AppMetaInfo* m = u->mutable_meta_info();
  m->set_upload_mode(1001);
  m->set_file_md5("w2");
  m->set_file_sha1("w3");
  m->set_mf_sha1("w4");
  // The digits in these option names are not wire numbers: option_810 is field 5, option_809 is
  // field 6 and option_811 is field 8. The values follow the wire numbers.
  m->set_option_810("w5");
  m->set_option_809(1006);
  m->set_cert_fingerprint("w7");
  m->set_option_811("w8");
  m->set_file_path("w9");
  // Follows the 1000 + number pattern here, while the file_size fields of the records above carry
  // 2^40.
  m->set_file_size(1010);
  m->set_option_812("w11");
  m->set_option_813("w12");
  m->set_aux_str13("w13");
  u->set_chunk_index(1002);
  u->set_chunk_md5("w3");
  u->set_chunk_length(1004);
  u->set_chunk_count(1005);
  u->set_chunk_data("w6");
  // Two fields are enough to show that block 7 numbers upload_mode and file_path as block 1 does,
  // as 1 and 9.
  u->mutable_origin_meta_info()->set_upload_mode(1001);
  u->mutable_origin_meta_info()->set_file_path("w9");

  // The remaining bodies are plain records and come out as the top-level blocks 5, 6 and 7.
  r.mutable_upgrade_body()->set_aux_str1("w1");
  r.mutable_upgrade_body()->set_aux_int2(1002);
  r.mutable_upgrade_body()->set_aux_str3("w3");
  r.mutable_register_body()->set_aux_str1("w1");
  r.mutable_register_body()->set_aux_str2("w2");
  r.mutable_register_body()->set_aux_str3("w3");
  r.mutable_register_body()->set_aux_str4("w4");
  r.mutable_register_body()->set_aux_str5("w5");
  r.mutable_cloud_config_body()->set_aux_str1("w1");

  std::vector<uint8_t> out;
  ASSERT_TRUE(nimbix::EncodeEnvelope(r, &out));
  // Compared as exact text, including indentation and the final newline. A field added to the
  // setters above needs its line here, at the place its number gives it, since the serializer
  // writes known fields in number order.
  EXPECT_EQ(DecodeRaw(Bytes(out)), R"(1 {
  1: 11
  2: 101
  3: "w3"
  4: "w4"
  5: 1005
  6: 1006
  7: "w7"
  8: "w8"
  9: "w9"
  10: "w10"
  11: "w11"
  12: 18446744073709551615
  13: "w13"
  14: "w14"
  15: "w15"
  16: "w16"
  20 {
    1: 1001
    2: 1002
    3: 1003
    4: 1004
  }
}
2 {
  1 {
    1: 1001
    2: "w2"
    3: "w3"
    4: "w4"
    5: 1005
    6: "w6"
    7: "w7"
    8: 1099511627776
    9: "w9"
    10: "w10"
    11: "w11"
    12: "w12"
    13: 1013
    14: 1014
    15: "w15"
    16: "w16"
    17: 1017
    18: "w18"
    19: "w19"
    20 {
      1: "w1"
      2: 1002
    }
    21: 1021
  }
  2 {
    1: 1001
    2: "w2"
    3: 1099511627776
    4: "w4"
    5: 1005
    6: "w6"
    7: "w7"
    8: 1008
    9: "w9"
    10: "w10"
    11: "w11"
  }
}
3 {
  1 {
    1: "w1"
    2: "w2"
    3: 4294967295
    4: "w4"
    5: 1099511627776
    6: "w6"
    7: 1007
    8: 1008
  }
}
4 {
  1 {
    1 {
      1: 1001
      2: "w2"
      3: "w3"
      4: "w4"
      5: "w5"
      6: 1006
      7: "w7"
      8: "w8"
      9: "w9"
      10: 1010
      11: "w11"
      12: "w12"
      13: "w13"
    }
    2: 1002
    3: "w3"
    4: 1004
    5: 1005
    6: "w6"
    7 {
      1: 1001
      9: "w9"
    }
  }
}
5 {
  1: "w1"
  2: 1002
  3: "w3"
}
6 {
  1: "w1"
  2: "w2"
  3: "w3"
  4: "w4"
  5: "w5"
}
7 {
  1: "w1"
}
)");
#endif
}

TEST(WireLayout, FullyFilledResponseDecodesRawToTheFieldTables) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "decodes with the build machine's protoc, which a Windows program cannot run and wait for";
#else
  Response r;
  // Shows that error_code is a signed varint: it appears as the 64-bit value of -1.
  r.mutable_header()->set_error_code(-1);

  CloudQueryResponseBody* q = r.mutable_cloud_query_body();
  CloudQueryResponseBody::AppInfo* a = q->add_app_infos();
  a->set_id(1001);
  a->set_aux_bytes2("w2");
  a->set_file_sha1("w3");
  a->set_level(1004);
  a->set_sub_level(1005);
  // Booleans travel as varints, so the decoded text shows 1 and not true.
  a->set_upload_flag(true);
  a->set_soft_class("w7");
  a->set_trojan_name("w8");
  a->set_desc("w9");
  a->set_aux_bytes10("w10");
  a->set_aux_int11(1011);
  a->set_ext_info("w12");
  a->set_aux_int64_13(k2Pow40);
  a->set_aux_int14(1014);
  a->set_aux_int15(1015);
  a->set_aux_str16("w16");
  // Both lists get a record with identical content, so the block numbers 17 and 18 are what tells
  // them apart in the output.
  for (CloudQueryResponseBody_ActionRevise* x :
       {a->add_action_revises(), a->add_action_revises_ext()}) {
    x->set_aux_int1(1001);
    x->set_aux_int2(1002);
    x->set_aux_str3("w3");
  }
  // Number 19 is left out of this record, so the decoded text goes from block 18 straight to 20.
  a->set_aux_str20("w20");
  a->set_aux_str21("w21");
  CloudQueryResponseBody_AdPlugin* p = a->add_ad_plugins();
  p->set_aux_str1("w1");
  p->set_aux_int2(1002);
  p->set_aux_int3(1003);
  p->set_aux_str4("w4");
  p->set_aux_str5("w5");
  p->set_aux_str6("w6");
  p->set_aux_int7(1007);
  p->set_aux_int8(1008);
  a->set_aux_int23(1023);
  a->set_aux_int24(1024);
  a->set_aux_int25(1025);
  a->set_aux_int26(1026);

  CloudQueryResponseBody::VeskInfo* v = q->add_vesk_infos();
  v->set_id(1001);
  v->set_file_sha1("w2");
  v->set_level(1003);
  v->set_sub_level(1004);
  v->set_score(1005);
  v->set_soft_class("w6");
  v->set_trojan_name("w7");
  v->set_ext_info("w8");
  v->set_aux_str9("w9");
  // Belongs to the body, not to a record: it is printed as field 3 beside the app blocks (1) and
  // vesk blocks (2).
  q->set_aux_str3("w3");

  TokenResponseBody::AppInfo* t = r.mutable_token_body()->add_app_infos();
  t->set_aux_bytes1("w1");
  t->set_need_upload(true);
  t->set_upload_url("w3");
  // Takes the uint32 maximum for this record; the neighbouring chunk fields keep the number
  // pattern.
  t->set_chunk_count(4294967295u);
  t->set_chunk_size(1005);
  t->set_chunk_index(1006);

  r.mutable_upload_body()->set_result_code(1001);
  r.mutable_upgrade_body()->set_aux_str1("w1");
  r.mutable_upgrade_body()->set_aux_str2("w2");
  r.mutable_upgrade_body()->set_aux_str3("w3");
  r.mutable_register_body()->set_aux_bytes1("w1");
  r.mutable_register_body()->set_aux_uint2(1002);
  // The config nests twice. Sections are block 1 and direct pairs block 2; inside a Section the
  // name is 1 and its pairs are 2; a pair holds the key as 1 and the value as 2.
  IniStruct* ini = r.mutable_cloud_config_body()->mutable_config();
  Section* s = ini->add_sections();
  s->set_name("w1");
  s->add_pairs()->set_key("w1");
  s->mutable_pairs(0)->set_value("w2");
  ini->add_pairs()->set_key("w1");
  ini->mutable_pairs(0)->set_value("w2");

  std::vector<uint8_t> out;
  // EncodeMessage serves the messages other than Request in this test file: the Response here and
  // the standalone records below.
  ASSERT_TRUE(nimbix::EncodeMessage(r, &out));
  EXPECT_EQ(DecodeRaw(Bytes(out)), R"(1 {
  1: 18446744073709551615
}
2 {
  1 {
    1: 1001
    2: "w2"
    3: "w3"
    4: 1004
    5: 1005
    6: 1
    7: "w7"
    8: "w8"
    9: "w9"
    10: "w10"
    11: 1011
    12: "w12"
    13: 1099511627776
    14: 1014
    15: 1015
    16: "w16"
    17 {
      1: 1001
      2: 1002
      3: "w3"
    }
    18 {
      1: 1001
      2: 1002
      3: "w3"
    }
    20: "w20"
    21: "w21"
    22 {
      1: "w1"
      2: 1002
      3: 1003
      4: "w4"
      5: "w5"
      6: "w6"
      7: 1007
      8: 1008
    }
    23: 1023
    24: 1024
    25: 1025
    26: 1026
  }
  2 {
    1: 1001
    2: "w2"
    3: 1003
    4: 1004
    5: 1005
    6: "w6"
    7: "w7"
    8: "w8"
    9: "w9"
  }
  3: "w3"
}
3 {
  1 {
    1: "w1"
    2: 1
    3: "w3"
    4: 4294967295
    5: 1005
    6: 1006
  }
}
4 {
  1: 1001
}
5 {
  1: "w1"
  2: "w2"
  3: "w3"
}
6 {
  1: "w1"
  2: 1002
}
7 {
  1 {
    1 {
      1: "w1"
      2 {
        1: "w1"
        2: "w2"
      }
    }
    2 {
      1: "w1"
      2: "w2"
    }
  }
}
)");
#endif
}

TEST(WireLayout, StandaloneRecordsDecodeRawToTheFieldTables) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "decodes with the build machine's protoc, which a Windows program cannot run and wait for";
#else
  // This record is encoded by itself, so its fields appear at the top level of the decoded text
  // without an enclosing block.
  ApkRecordExtension e;
  e.set_aux_str1("w1");
  e.set_aux_str2("w2");
  e.set_aux_bytes3("w3");
  e.set_aux_int4(1004);
  e.set_aux_str5("w5");
  e.set_aux_int6(1006);
  e.set_aux_int7(1007);
  e.set_aux_str8("w8");
  // Each nested list gets a record with a single, different field: 1 in block 9, 2 in block 10 and
  // 8 in block 13. A mix-up of the lists would therefore show. An ActionRevise with one integer is
  // incomplete, yet encoding it succeeds.
  e.add_action_revises()->set_aux_int1(1001);
  e.add_action_revises_ext()->set_aux_int2(1002);
  e.set_aux_str11("w11");
  e.set_aux_str12("w12");
  e.add_ad_plugins()->set_aux_int8(1008);
  e.set_aux_int14(1014);
  e.set_aux_str15("w15");
  e.set_aux_str16("w16");
  e.set_aux_bytes17("w17");
  e.set_aux_int18(1018);
  e.set_aux_str19("w19");
  std::vector<uint8_t> out;
  ASSERT_TRUE(nimbix::EncodeMessage(e, &out));
  EXPECT_EQ(DecodeRaw(Bytes(out)), R"(1: "w1"
2: "w2"
3: "w3"
4: 1004
5: "w5"
6: 1006
7: 1007
8: "w8"
9 {
  1: 1001
}
10 {
  2: 1002
}
11: "w11"
12: "w12"
13 {
  8: 1008
}
14: 1014
15: "w15"
16: "w16"
17: "w17"
18: 1018
19: "w19"
)");

  // Uses the same out vector again. The expected text begins with this record's own field 1, so
  // bytes left from the previous record would break the comparison.
  CloudCommonConfig c;
  c.set_aux_str1("w1");
  c.set_aux_int64_2(k2Pow40);
  c.set_aux_uint3(4294967295u);
  c.set_aux_uint4(1004);
  c.set_aux_uint5(1005);
  c.set_aux_int6(1006);
  c.set_aux_int7(1007);
  c.set_aux_int8(1008);
  c.set_aux_int9(1009);
  c.set_aux_int10(1010);
  c.set_aux_int11(1011);
  c.set_aux_int12(1012);
  // Two booleans side by side, fields 13 and 14, each printed as 1.
  c.set_aux_bool13(true);
  c.set_aux_bool14(true);
  c.set_aux_uint15(1015);
  // The pair has no value, so block 16 holds one block 2 with nothing but the key.
  c.mutable_config()->add_pairs()->set_key("w1");
  ASSERT_TRUE(nimbix::EncodeMessage(c, &out));
  EXPECT_EQ(DecodeRaw(Bytes(out)), R"(1: "w1"
2: 1099511627776
3: 4294967295
4: 1004
5: 1005
6: 1006
7: 1007
8: 1008
9: 1009
10: 1010
11: 1011
12: 1012
13: 1
14: 1
15: 1015
16 {
  2 {
    1: "w1"
  }
}
)");
#endif
}

}  // namespace
}  // namespace mobile::info
