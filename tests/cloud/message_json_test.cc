// The request log's view of the messages: every field a Request or a Response can carry, each
// kind of value, the fields shown otherwise than as their value, and what the log leaves out.
#include "log/message_json.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbix::cloud {
namespace {

namespace mi = mobile::info;

// Bytes that are not text, so that hexadecimal and text cannot be mistaken for each other.
const std::string kBinary("\x00\x7f\x80\xff", 4);

// Gives the fields values that differ within the message, so that two members swapped in the JSON
// show up against the golden text. Negative numbers are mixed in to catch a signed field read as
// unsigned.
void FillHeader(mi::RequestHeader* h) {
  h->set_version(11);
  h->set_product_id(-7);
  h->set_machine_id("host-1");
  h->set_option_1("o1");
  h->set_option_2(2);
  h->set_option_3(-3);
  h->set_option_4("o4");
  h->set_option_5("o5");
  h->set_option_6("o6");
  h->set_option_7("o7");
  h->set_option_8("o8");
  // The largest 32-bit signed value, which has to come out whole.
  h->set_option_9(2147483647);
  h->set_language("en_us");
  h->set_product_name("pn");
  // The text is itself JSON. It has to be logged as one string with its quotes escaped, not as a
  // nested object.
  h->set_ext_json("{\"k\":1}");
  h->set_client_tag("tag");
  auto* l = h->mutable_last_req_info();
  l->set_value1(1);
  l->set_value2(-2);
  l->set_value3(3);
  l->set_value4(4);
}

// Covers text, raw bytes, and 32-bit and 64-bit numbers in one query item. The bytes fields are
// expected as lower-case hexadecimal with two digits per byte, so "\x01\x02" becomes "0102".
void FillQueryApp(mi::CloudQueryRequestBody_AppInfo* a) {
  a->set_id(1);
  // Starts with a zero byte, so code that treated the value as a C string would log nothing; the
  // golden text expects "007f80ff".
  a->set_mf_sha1(kBinary);
  a->set_file_sha1("\x01\x02");
  a->set_cert_fingerprint("\xab");
  a->set_aux_int5(-5);
  a->set_aux_str6("s6");
  a->set_file_type("apk");
  // 2^40 is 1099511627776, which a 32-bit read would cut down to 0.
  a->set_file_size(int64_t{1} << 40);
  a->set_file_path("/sdcard/a.apk");
  a->set_aux_str10("s10");
  a->set_aux_str11("s11");
  a->set_aux_str12("s12");
  a->set_aux_int13(13);
  // The smallest 32-bit signed value, written as a subtraction because 2147483648 does not fit an
  // int and negating it would give a wider type.
  a->set_aux_int14(-2147483647 - 1);
  a->set_aux_bytes15("\x0f");
  // Set but empty: the field is present, so the log has to show it as "" and not drop it.
  a->set_aux_bytes16("");
  a->set_aux_int17(17);
  a->set_ext_string("ext");
  a->set_aux_bytes19("\x13");
  // Two entries, because a request's plug-ins are logged as their number: the golden text has
  // "ad_plugins": 2 and none of their contents.
  for (int i = 0; i < 2; ++i) {
    auto* p = a->add_ad_plugins();
    p->set_aux_str1("plugin");
    p->set_aux_int2(i);
  }
  a->set_aux_int21(21);
}

void FillQueryEngine(mi::CloudQueryRequestBody_VeskInfo* v) {
  v->set_id(2);
  v->set_file_sha1(kBinary);
  // A negative size has to stay -1; read as unsigned 64-bit it would be 18446744073709551615.
  v->set_file_size(-1);
  v->set_file_path("/sdcard/b.so");
  v->set_vesk_buf_type(5);
  // This buffer is a bytes field and is expected as "fe", while vesk_buf_text just below is text
  // and is expected unchanged.
  v->set_vesk_buf("\xfe");
  v->set_vesk_buf_text("text");
  v->set_aux_int8(8);
  v->set_aux_str9("s9");
  v->set_aux_str10("s10");
  v->set_ext_string("ext");
}

// Used for both the meta and the origin meta of an upload item. The path is the one difference
// between them, so it alone tells whether the log has put each under its own name.
void FillMeta(mi::UploadRequestBody::AppMetaInfo* m, const std::string& path) {
  // The largest 32-bit unsigned value; a signed read would log -1.
  m->set_upload_mode(4294967295u);
  m->set_file_md5("\x11");
  m->set_file_sha1("\x22");
  m->set_mf_sha1("\x33");
  m->set_option_810("810");
  m->set_option_809(-809);
  m->set_cert_fingerprint("\x44");
  m->set_option_811("811");
  m->set_file_path(path);
  m->set_file_size(1024);
  m->set_option_812("812");
  m->set_option_813("813");
  m->set_aux_str13("s13");
}

// Builds a request with the header and the bodies filled at once, which a client's single message
// need not do, so that one golden text can cover them together. Each list of items gets one entry.
mi::Request FullRequest() {
  mi::Request r;
  FillHeader(r.mutable_header());
  FillQueryApp(r.mutable_cloud_query_body()->add_app_infos());
  FillQueryEngine(r.mutable_cloud_query_body()->add_vesk_infos());
  auto* t = r.mutable_token_body()->add_app_infos();
  t->set_file_md5("\x55");
  t->set_file_sha1("\x66");
  t->set_aux_uint3(3);
  t->set_maker_domain("maker");
  t->set_file_size(9);
  t->set_file_path("/t");
  t->set_aux_uint7(7);
  t->set_aux_uint8(4294967295u);
  auto* u = r.mutable_upload_body()->add_app_infos();
  FillMeta(u->mutable_meta_info(), "/meta");
  u->set_chunk_index(1);
  u->set_chunk_md5("\x77");
  u->set_chunk_length(3);
  u->set_chunk_count(2);
  // Chunk contents are logged as a size and an MD5 instead of the bytes. For "abc" that is size 3
  // and 900150983cd24fb0d6963f7d28e17f72, the widely published MD5 of that text.
  u->set_chunk_data("abc");
  FillMeta(u->mutable_origin_meta_info(), "/origin");
  r.mutable_upgrade_body()->set_aux_str1("u1");
  r.mutable_upgrade_body()->set_aux_int2(2);
  r.mutable_upgrade_body()->set_aux_str3("u3");
  auto* reg = r.mutable_register_body();
  reg->set_aux_str1("r1");
  reg->set_aux_str2("r2");
  reg->set_aux_str3("r3");
  reg->set_aux_str4("r4");
  reg->set_aux_str5("r5");
  r.mutable_cloud_config_body()->set_aux_str1("c1");
  return r;
}

// Derives one positive and one negative number from n. The callers pass 1 and 2, which keeps the
// two revise lists of an item apart in the golden text.
void FillRevise(mi::CloudQueryResponseBody_ActionRevise* a, int n) {
  a->set_aux_int1(n);
  a->set_aux_int2(-n);
  a->set_aux_str3("revise");
}

// The response counterpart of FullRequest, with the header and the bodies filled in one message.
// Zero and false are set on purpose in some fields, since a field that was set has to be logged
// even when its value equals the default.
mi::Response FullResponse() {
  mi::Response r;
  r.mutable_header()->set_error_code(-3);
  auto* q = r.mutable_cloud_query_body();
  auto* a = q->add_app_infos();
  a->set_id(1);
  a->set_aux_bytes2(kBinary);
  a->set_file_sha1("\x01");
  a->set_level(30);
  a->set_sub_level(-1);
  a->set_upload_flag(true);
  a->set_soft_class("class");
  a->set_trojan_name("Trojan.X");
  a->set_desc("desc");
  a->set_aux_bytes10("\x0a");
  a->set_aux_int11(11);
  a->set_ext_info("info");
  // Minus 2^50, or -1125899906842624, needs both the full 64 bits and the sign.
  a->set_aux_int64_13(-(int64_t{1} << 50));
  a->set_aux_int14(14);
  a->set_aux_int15(15);
  a->set_aux_str16("s16");
  FillRevise(a->add_action_revises(), 1);
  FillRevise(a->add_action_revises_ext(), 2);
  a->set_aux_str20("s20");
  a->set_aux_str21("s21");
  // Unlike the plug-ins of a request, these are logged in full, so each member carries its own
  // value.
  auto* p = a->add_ad_plugins();
  p->set_aux_str1("p1");
  p->set_aux_int2(2);
  p->set_aux_int3(3);
  p->set_aux_str4("p4");
  p->set_aux_str5("p5");
  p->set_aux_str6("p6");
  p->set_aux_int7(7);
  p->set_aux_int8(8);
  a->set_aux_int23(23);
  a->set_aux_int24(24);
  a->set_aux_int25(25);
  a->set_aux_int26(26);
  auto* v = q->add_vesk_infos();
  v->set_id(2);
  v->set_file_sha1("\x02");
  v->set_level(10);
  // Zero was set explicitly, so the golden text holds "sub_level": 0.
  v->set_sub_level(0);
  v->set_score(99);
  v->set_soft_class("c");
  v->set_trojan_name("t");
  v->set_ext_info("e");
  v->set_aux_str9("s9");
  q->set_aux_str3("s3");
  auto* t = r.mutable_token_body()->add_app_infos();
  t->set_aux_bytes1("\xaa");
  // An explicit false has to appear as false; leaving it out would read as a server that never
  // answered the question.
  t->set_need_upload(false);
  t->set_upload_url("http://u/");
  t->set_chunk_count(2);
  t->set_chunk_size(65536);
  t->set_chunk_index(4294967295u);
  r.mutable_upload_body()->set_result_code(0);
  r.mutable_upgrade_body()->set_aux_str1("a1");
  r.mutable_upgrade_body()->set_aux_str2("a2");
  r.mutable_upgrade_body()->set_aux_str3("a3");
  r.mutable_register_body()->set_aux_bytes1(kBinary);
  r.mutable_register_body()->set_aux_uint2(2);
  // The configuration nests pairs in two places, inside a named section and directly at the top.
  // Different keys show whether either has been logged at the wrong level.
  auto* ini = r.mutable_cloud_config_body()->mutable_config();
  auto* s = ini->add_sections();
  s->set_name("sec");
  auto* sp = s->add_pairs();
  sp->set_key("k");
  sp->set_value("\x01");
  auto* pair = ini->add_pairs();
  pair->set_key("top");
  // A pair's value is a bytes field even when it holds readable text, so "v" is expected as its
  // hexadecimal code "76".
  pair->set_value("v");
  return r;
}

// Compared as canonical text (members in name order), so that a value read with the wrong sign
// or width, or bytes written as text, shows.
void ExpectJson(const nlohmann::json& actual, const char* golden) {
  // Text is compared because the library's own equality takes 1 and 1.0 as the same number, while
  // their dumps differ. Parsing the golden text and dumping it again removes its layout. A raw
  // byte such as 0x80 put into a string would make dump throw, as it is not valid UTF-8. On a
  // mismatch the actual value is printed indented by two, ready to be held against the golden
  // text.
  EXPECT_EQ(actual.dump(), nlohmann::json::parse(golden).dump()) << actual.dump(2);
}

// The header is converted on its own by RequestHeaderJson, apart from the bodies.
TEST(MessageJson, RequestHeaderWithEveryFieldSet) {
  mi::Request r = FullRequest();
  ExpectJson(RequestHeaderJson(r.header()), R"(
{
  "client_tag": "tag",
  "ext_json": "{\"k\":1}",
  "language": "en_us",
  "last_req_info": {
    "value1": 1,
    "value2": -2,
    "value3": 3,
    "value4": 4
  },
  "machine_id": "host-1",
  "option_1": "o1",
  "option_2": 2,
  "option_3": -3,
  "option_4": "o4",
  "option_5": "o5",
  "option_6": "o6",
  "option_7": "o7",
  "option_8": "o8",
  "option_9": 2147483647,
  "product_id": -7,
  "product_name": "pn",
  "version": 11
})");
}

// The whole request goes in, header included, yet the expected object has no "header" member:
// RequestBodyJson covers the bodies alone. Members stand in name order as text, which is why
// "aux_int13" comes before "aux_int5".
TEST(MessageJson, RequestBodiesWithEveryFieldSet) {
  ExpectJson(RequestBodyJson(FullRequest()), R"(
{
  "cloud_config_body": {
    "aux_str1": "c1"
  },
  "cloud_query_body": {
    "app_infos": [
      {
        "ad_plugins": 2,
        "aux_bytes15": "0f",
        "aux_bytes16": "",
        "aux_bytes19": "13",
        "aux_int13": 13,
        "aux_int14": -2147483648,
        "aux_int17": 17,
        "aux_int21": 21,
        "aux_int5": -5,
        "aux_str10": "s10",
        "aux_str11": "s11",
        "aux_str12": "s12",
        "aux_str6": "s6",
        "cert_fingerprint": "ab",
        "ext_string": "ext",
        "file_path": "/sdcard/a.apk",
        "file_sha1": "0102",
        "file_size": 1099511627776,
        "file_type": "apk",
        "id": 1,
        "mf_sha1": "007f80ff"
      }
    ],
    "vesk_infos": [
      {
        "aux_int8": 8,
        "aux_str10": "s10",
        "aux_str9": "s9",
        "ext_string": "ext",
        "file_path": "/sdcard/b.so",
        "file_sha1": "007f80ff",
        "file_size": -1,
        "id": 2,
        "vesk_buf": "fe",
        "vesk_buf_text": "text",
        "vesk_buf_type": 5
      }
    ]
  },
  "register_body": {
    "aux_str1": "r1",
    "aux_str2": "r2",
    "aux_str3": "r3",
    "aux_str4": "r4",
    "aux_str5": "r5"
  },
  "token_body": {
    "app_infos": [
      {
        "aux_uint3": 3,
        "aux_uint7": 7,
        "aux_uint8": 4294967295,
        "file_md5": "55",
        "file_path": "/t",
        "file_sha1": "66",
        "file_size": 9,
        "maker_domain": "maker"
      }
    ]
  },
  "upgrade_body": {
    "aux_int2": 2,
    "aux_str1": "u1",
    "aux_str3": "u3"
  },
  "upload_body": {
    "app_infos": [
      {
        "chunk_count": 2,
        "chunk_data": {
          "md5": "900150983cd24fb0d6963f7d28e17f72",
          "size": 3
        },
        "chunk_index": 1,
        "chunk_length": 3,
        "chunk_md5": "77",
        "meta_info": {
          "aux_str13": "s13",
          "cert_fingerprint": "44",
          "file_md5": "11",
          "file_path": "/meta",
          "file_sha1": "22",
          "file_size": 1024,
          "mf_sha1": "33",
          "option_809": -809,
          "option_810": "810",
          "option_811": "811",
          "option_812": "812",
          "option_813": "813",
          "upload_mode": 4294967295
        },
        "origin_meta_info": {
          "aux_str13": "s13",
          "cert_fingerprint": "44",
          "file_md5": "11",
          "file_path": "/origin",
          "file_sha1": "22",
          "file_size": 1024,
          "mf_sha1": "33",
          "option_809": -809,
          "option_810": "810",
          "option_811": "811",
          "option_812": "812",
          "option_813": "813",
          "upload_mode": 4294967295
        }
      }
    ]
  }
})");
}

// In contrast to a request, a response is converted in one call, so its header appears beside the
// bodies.
TEST(MessageJson, ResponseWithEveryFieldSet) {
  ExpectJson(ResponseJson(FullResponse()), R"(
{
  "cloud_config_body": {
    "config": {
      "pairs": [
        {
          "key": "top",
          "value": "76"
        }
      ],
      "sections": [
        {
          "name": "sec",
          "pairs": [
            {
              "key": "k",
              "value": "01"
            }
          ]
        }
      ]
    }
  },
  "cloud_query_body": {
    "app_infos": [
      {
        "action_revises": [
          {
            "aux_int1": 1,
            "aux_int2": -1,
            "aux_str3": "revise"
          }
        ],
        "action_revises_ext": [
          {
            "aux_int1": 2,
            "aux_int2": -2,
            "aux_str3": "revise"
          }
        ],
        "ad_plugins": [
          {
            "aux_int2": 2,
            "aux_int3": 3,
            "aux_int7": 7,
            "aux_int8": 8,
            "aux_str1": "p1",
            "aux_str4": "p4",
            "aux_str5": "p5",
            "aux_str6": "p6"
          }
        ],
        "aux_bytes10": "0a",
        "aux_bytes2": "007f80ff",
        "aux_int11": 11,
        "aux_int14": 14,
        "aux_int15": 15,
        "aux_int23": 23,
        "aux_int24": 24,
        "aux_int25": 25,
        "aux_int26": 26,
        "aux_int64_13": -1125899906842624,
        "aux_str16": "s16",
        "aux_str20": "s20",
        "aux_str21": "s21",
        "desc": "desc",
        "ext_info": "info",
        "file_sha1": "01",
        "id": 1,
        "level": 30,
        "soft_class": "class",
        "sub_level": -1,
        "trojan_name": "Trojan.X",
        "upload_flag": true
      }
    ],
    "aux_str3": "s3",
    "vesk_infos": [
      {
        "aux_str9": "s9",
        "ext_info": "e",
        "file_sha1": "02",
        "id": 2,
        "level": 10,
        "score": 99,
        "soft_class": "c",
        "sub_level": 0,
        "trojan_name": "t"
      }
    ]
  },
  "header": {
    "error_code": -3
  },
  "register_body": {
    "aux_bytes1": "007f80ff",
    "aux_uint2": 2
  },
  "token_body": {
    "app_infos": [
      {
        "aux_bytes1": "aa",
        "chunk_count": 2,
        "chunk_index": 4294967295,
        "chunk_size": 65536,
        "need_upload": false,
        "upload_url": "http://u/"
      }
    ]
  },
  "upgrade_body": {
    "aux_str1": "a1",
    "aux_str2": "a2",
    "aux_str3": "a3"
  },
  "upload_body": {
    "result_code": 0
  }
})");
}

// Absent fields do not appear, missing required ones neither; a repeated field is a list even
// when empty, except the ad plug-ins of a query item, which appear only as a count above zero.
TEST(MessageJson, OnlyWhatIsPresentAppears) {
  mi::Request r;
  r.mutable_header()->set_product_id(5);
  r.mutable_cloud_query_body()->add_app_infos()->set_id(3);
  // Calling mutable_meta_info marks the message as present without setting a field in it, and the
  // log has to show that as {}.
  r.mutable_upload_body()->add_app_infos()->mutable_meta_info();
  ExpectJson(RequestHeaderJson(r.header()), R"({"product_id": 5})");
  // The query body exists, so its untouched vesk_infos list appears as []. The token body was
  // never created and has no member at all. The item with id 3 has no plug-ins, and no
  // "ad_plugins": 0 is expected for it.
  ExpectJson(RequestBodyJson(r), R"({
    "cloud_query_body": {"app_infos": [{"id": 3}], "vesk_infos": []},
    "upload_body": {"app_infos": [{"meta_info": {}}]}
  })");

  // These calls matter for their side effect: each creates an empty sub-message. An empty token
  // body still shows its list, while the header and the upload body have no list and come out as
  // {}.
  mi::Response response;
  response.mutable_header();
  response.mutable_token_body();
  response.mutable_upload_body();
  ExpectJson(ResponseJson(response), R"({
    "header": {},
    "token_body": {"app_infos": []},
    "upload_body": {}
  })");
}

// Fields of a newer schema, of every wire type, travel as unknown fields and are left out.
TEST(MessageJson, UnknownFieldsAreLeftOut) {
  mi::Request known = FullRequest();
  std::string bytes = known.header().SerializeAsString();
  // A field's key is its number times 8 plus the wire type, stored as a varint. Field 31 gives
  // 248, and its low seven bits with the continuation bit make 0xf8, followed by 0x01. Wire types
  // 2, 5 and 1 raise the first byte to 0xfa, 0xfd and 0xf9. The value 150 is 0x96 0x01 in the same
  // way: 22 plus 1 times 128.
  static const char kUnknown[] =
      "\xf8\x01\x96\x01"                           // 31, varint 150
      "\xfa\x01\x03xyz"                            // 31, length-delimited
      "\xfd\x01\x01\x02\x03\x04"                   // 31, fixed32
      "\xf9\x01\x01\x02\x03\x04\x05\x06\x07\x08";  // 31, fixed64
  // The explicit length leaves out the literal's closing zero byte, which would otherwise be
  // parsed as part of the message.
  const std::string unknown(kUnknown, sizeof kUnknown - 1);
  mi::RequestHeader newer;
  // Serialized fields simply follow one another with no end marker, so appending bytes to a
  // message adds fields to it.
  ASSERT_TRUE(newer.ParseFromString(bytes + unknown));
  // If the parser had dropped the unknown fields, the comparison below would hold trivially and
  // prove nothing about the log.
  ASSERT_NE(newer.SerializeAsString(), bytes);  // the unknown fields are kept
  EXPECT_EQ(RequestHeaderJson(newer), RequestHeaderJson(known.header()));
}

}  // namespace
}  // namespace nimbix::cloud
