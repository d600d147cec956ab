// nimbix-cloud's request handling, driven in-process by the library's own codec as the client.
#include "handlers/cloud_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "service_harness.h"
#include "support/temp_dir.h"
#include "util/hex.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {
namespace {

namespace mi = mobile::info;
using test::ChunkRecord;
using test::LibraryClient;
using test::ServiceHarness;
using test::TokenRequest;

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on every run and platform. Each byte is the low eight bits of one draw. Unpatterned
// content also makes the chunks of a file differ, so a chunk written at the wrong offset shows up
// when the stored file is compared.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Digests go into the request as raw 20-byte strings, while the verdict database and the request
// log hold lowercase hex. That is why the tests pass the same value through HexLower on one side
// only. The ids are the caller's own numbers, and the answers are matched to the questions by
// them.
mi::Request QueryRequest(const std::vector<std::pair<int, std::string>>& apk_parts,
                         const std::vector<std::pair<int, std::string>>& engine_parts = {}) {
  mi::Request r;
  test::FillHeader(&r);
  auto* body = r.mutable_cloud_query_body();
  for (const auto& [id, mf] : apk_parts) {
    auto* a = body->add_app_infos();
    a->set_id(id);
    a->set_mf_sha1(mf);
    a->set_file_type("apk");
  }
  for (const auto& [id, sha1] : engine_parts) {
    auto* v = body->add_vesk_infos();
    v->set_id(id);
    v->set_file_sha1(sha1);
  }
  return r;
}

// Copies the record, so the request is complete once this returns and later changes to the
// caller's record do not reach it. Set the chunk data before calling.
mi::Request UploadRequest(const mi::UploadRequestBody::AppInfo& record) {
  mi::Request r;
  test::FillHeader(&r);
  *r.mutable_upload_body()->add_app_infos() = record;
  return r;
}

// The index counts from 1, as in the protocol. With 10000 bytes and a chunk size of 4096, index 3
// starts at 8192 and substr clips it to the remaining 1808 bytes. Widening chunk_size to size_t
// keeps the product from wrapping at 32 bits. An offset past the end of the content makes substr
// throw.
std::string Chunk(const std::string& content, uint32_t chunk_size, uint32_t index) {
  return content.substr(size_t{chunk_size} * (index - 1), chunk_size);
}

TEST(CloudService, QueryRunsTheKeyExchangeFirstThenVersion11UnderTheAssignedKey) {
  ServiceHarness h;
  LibraryClient client(h.keys());
  // Three different fill bytes keep the digests apart: one has a stored verdict, one has none and
  // must get the default, and one belongs to an engine file looked up by file SHA-1 instead of
  // manifest SHA-1.
  const std::string known(20, '\x11'), unknown(20, '\x22'), engine_sha1(20, '\x33');
  Verdict v;
  v.kind = DigestKind::kMfSha1;
  v.digest_hex = HexLower(known);
  v.level = 30;
  v.sub_level = 2;
  v.trojan_name = "Trojan.Known";
  v.soft_class = "game";
  v.desc = "known bad";
  v.ext_info = "{\"x\":1}";
  v.upload_flag = true;
  ASSERT_TRUE(h.db().PutVerdict(v));
  Verdict e;
  e.kind = DigestKind::kFileSha1;
  e.digest_hex = HexLower(engine_sha1);
  // An engine file's answer takes its level from engine_level, not from the level field used for
  // apps, so this 45 is what has to come back as the level in vesk_infos.
  e.engine_level = 45;
  e.engine_score = 88;
  e.sub_level = 4;
  ASSERT_TRUE(h.db().PutVerdict(e));

  mi::Response resp;
  ASSERT_TRUE(client.Exchange(h, kQueryPath,
                              QueryRequest({{7, known}, {8, unknown}}, {{9, engine_sha1}}), &resp));
  EXPECT_TRUE(client.last_was_exchange());
  EXPECT_EQ(resp.header().error_code(), 0);
  ASSERT_EQ(resp.cloud_query_body().app_infos_size(), 2);
  const auto& a0 = resp.cloud_query_body().app_infos(0);
  EXPECT_EQ(a0.id(), 7);
  EXPECT_EQ(a0.level(), 30);
  EXPECT_EQ(a0.sub_level(), 2);
  EXPECT_TRUE(a0.upload_flag());
  EXPECT_EQ(a0.trojan_name(), "Trojan.Known");
  EXPECT_EQ(a0.soft_class(), "game");
  EXPECT_EQ(a0.desc(), "known bad");
  EXPECT_EQ(a0.ext_info(), "{\"x\":1}");
  const auto& a1 = resp.cloud_query_body().app_infos(1);
  EXPECT_EQ(a1.id(), 8);
  EXPECT_EQ(a1.level(), -1);  // the harness's default verdict
  EXPECT_EQ(a1.trojan_name(), "default");
  ASSERT_EQ(resp.cloud_query_body().vesk_infos_size(), 1);
  const auto& v0 = resp.cloud_query_body().vesk_infos(0);
  EXPECT_EQ(v0.id(), 9);
  EXPECT_EQ(v0.level(), 45);
  EXPECT_EQ(v0.score(), 88);
  EXPECT_EQ(v0.sub_level(), 4);
  EXPECT_EQ(v0.file_sha1(), engine_sha1);

  // Read before the second query, so that one value can be compared with the key the first reply
  // assigned and with the key the second packet names.
  SessionKey assigned = client.SlotKey(0);
  EXPECT_GE(assigned.key_id, 2);
  EXPECT_EQ(assigned.lifetime_minutes, 60u);

  // The same digest under a new id must give the same verdict, which shows that the lookup goes by
  // digest and the id is merely carried through. No verdict is stored again in between.
  ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{10, known}}), &resp));
  EXPECT_FALSE(client.last_was_exchange());
  ASSERT_EQ(resp.cloud_query_body().app_infos_size(), 1);
  EXPECT_EQ(resp.cloud_query_body().app_infos(0).id(), 10);
  EXPECT_EQ(resp.cloud_query_body().app_infos(0).level(), 30);

  // One log line is written per request, in order. The key id assigned in the reply to the version
  // 6 packet must equal the one named by the version 11 packet, which ties the two requests
  // together.
  auto log = h.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["endpoint"], "query");
  EXPECT_EQ(log[0]["packet"]["version"], 6);
  EXPECT_EQ(log[0]["reply"]["assigned_key_id"], assigned.key_id);
  EXPECT_EQ(log[0]["request"]["header"]["product_id"], 101);
  EXPECT_EQ(log[0]["request"]["body"]["cloud_query_body"]["app_infos"][0]["mf_sha1"],
            HexLower(known));
  EXPECT_EQ(log[0]["reply"]["response"]["cloud_query_body"]["app_infos"][0]["level"], 30);
  EXPECT_EQ(log[1]["packet"]["version"], 11);
  EXPECT_EQ(log[1]["packet"]["key_id"], assigned.key_id);
  EXPECT_EQ(log[1]["reply"]["http_status"], 200);
}

TEST(CloudService, BothQueryServiceKeysOpenTheKeyBox) {
  ServiceHarness h;
  std::set<int> indices;
  // The client picks one of its two keys for each exchange, so the loop runs until both have been
  // seen. With an even pick, 64 tries would miss one of them with a chance of 2 to the power of
  // -63. The final comparison also fails if any index other than 1 or 2 turns up.
  for (int i = 0; i < 64 && indices.size() < 2; ++i) {
    LibraryClient client(h.keys());  // a fresh slot each time: always a key exchange
    mi::Response resp;
    ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{i, std::string(20, 'a')}}), &resp));
    indices.insert(h.Log().back()["packet"]["key_index"].get<int>());
  }
  EXPECT_EQ(indices, (std::set<int>{1, 2}));
}

TEST(CloudService, AnUnknownOrExpiredKeySendsTheClientBackToTheKeyExchange) {
  ServiceHarness h;
  LibraryClient client(h.keys());
  mi::Response resp;
  ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{1, std::string(20, 'a')}}), &resp));

  // Both ways of losing a key must look the same to the client. Round 1 depends on round 0: the
  // exchange that ends round 0 registers the key which round 1 then lets expire.
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      h.service().key_registry().ForgetAll();  // as after a restart
    } else {
      // Keys are assigned for 60 minutes, and kGrace is added so that the clock passes the whole
      // time in which the service may still accept the key. Advancing by the lifetime alone would
      // not prove the expiry.
      h.service().key_registry().AdvanceClockForTesting(std::chrono::minutes(60) +
                                                        KeyRegistry::kGrace);
    }
    // Packs and unpacks by hand instead of calling Exchange, because the test needs the refused
    // reply itself and the new_key flag that Unpack takes from it.
    std::string packet, payload;
    ASSERT_TRUE(
        client.Pack(0, LibraryClient::Encode(QueryRequest({{2, std::string(20, 'a')}})), &packet));
    ASSERT_FALSE(client.last_was_exchange());
    CloudReply reply = h.PostPlain(kQueryPath, packet);
    // The refusal travels inside the protocol: HTTP still says 200, and status 3 in the reply
    // packet is what makes Unpack fail with new_key set to 1. An HTTP error would not tell the
    // client to renew its key.
    EXPECT_EQ(reply.http_status, 200);
    int new_key = 0;
    EXPECT_FALSE(client.Unpack(reply.body, &payload, &new_key));
    EXPECT_EQ(new_key, 1) << "round " << round;
    EXPECT_EQ(h.Log().back()["reply"]["status"], 3);

    // The library renews its slot and the exchange brings a new key.
    ASSERT_TRUE(client.store().MarkKeyFresh(0));
    ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{3, std::string(20, 'a')}}), &resp));
    EXPECT_TRUE(client.last_was_exchange());
  }
}

TEST(CloudService, EachEndpointOpensOnlyTheKeysOfItsSlot) {
  ServiceHarness h;
  struct Case {
    int slot;
    std::string path;
  } cases[] = {{0, kTokenPath}, {0, kChunkUploadPath}, {1, kQueryPath}};
  for (const Case& c : cases) {
    // A fresh client starts with a key exchange and may pick either key of slot 0, so several
    // tries make it likely that both are put to the wrong endpoint.
    for (int i = 0; i < 4; ++i) {  // slot 0 uses either of its keys
      LibraryClient client(h.keys());
      std::string packet;
      ASSERT_TRUE(client.Pack(
          c.slot, LibraryClient::Encode(QueryRequest({{1, std::string(20, 'a')}})), &packet));
      // Each endpoint gets the envelope it expects, a plain body for queries and a form for the
      // other two. Otherwise the 400 could come from the envelope and say nothing about the keys.
      CloudReply reply = c.path == kQueryPath
                             ? h.PostPlain(c.path, packet)
                             : h.PostForm(c.path, {{"SuspiciousFileinfo", "", packet}});
      EXPECT_EQ(reply.http_status, 400) << c.path;
    }
  }
  // A refused exchange must not leave an assigned key behind. The harness is new and every request
  // here was refused, so the registry has to be empty.
  EXPECT_EQ(h.service().key_registry().size(), 0u);
}

TEST(CloudService, ChunkedUploadFollowsThePlanAndReassemblesTheFile) {
  const uint32_t kChunk = 4096;
  ServiceHarness h(kChunk);
  LibraryClient client(h.keys());
  // 10000 bytes at 4096 per chunk make three chunks of 4096, 4096 and 1808 bytes, so the plan
  // includes a short last chunk.
  const std::string content = RandomBytes(10000, 7);

  // The client asks for a token before each chunk, and the answer names the next chunk the service
  // lacks. The index moving through 1, 2 and 3 shows that progress is kept by the service between
  // requests.
  for (uint32_t expected_index = 1; expected_index <= 3; ++expected_index) {
    mi::Response token;
    ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &token));
    ASSERT_EQ(token.header().error_code(), 0);
    ASSERT_EQ(token.token_body().app_infos_size(), 1);
    const auto& answer = token.token_body().app_infos(0);
    EXPECT_TRUE(answer.need_upload());
    EXPECT_EQ(answer.chunk_count(), 3u);
    EXPECT_EQ(answer.chunk_size(), kChunk);
    EXPECT_EQ(answer.chunk_index(), expected_index);
    EXPECT_EQ(answer.upload_url(), std::string("http://127.0.0.1:1") + kChunkUploadPath);

    // The record describes the chunk but carries no data yet. The package is added below, either
    // inside the record or as a separate file part.
    auto record = ChunkRecord(content, kChunk, expected_index, 3);
    std::string package = test::MakePackage(Chunk(content, kChunk, expected_index), h.dir().path());
    std::vector<HttpPart> files;
    if (expected_index == 2) {
      // The middle chunk travels as a file part in a container under the slot's key.
      files.push_back({"SuspiciousFiledata", "x.zip.bin",
                       test::MakeContainer(package, client.SlotKey(1), h.dir().path())});
    } else {
      // The first and last chunks travel inside the packet itself, so a single file is assembled
      // from both ways of sending data.
      record.set_chunk_data(package);
    }
    mi::Response upload;
    ASSERT_TRUE(
        client.Exchange(h, kChunkUploadPath, UploadRequest(record), &upload, nullptr, files));
    EXPECT_EQ(upload.header().error_code(), 0) << h.Log().back().dump();
    EXPECT_TRUE(upload.has_upload_body());
  }
  // A finished file is stored under the lowercase hex SHA-1 of its whole content, and its plan is
  // found by the same string.
  const std::string stored = h.uploads_dir() + "/" + HexLower(Sha1Of(content));
  EXPECT_EQ(nimbix::test::ReadFileBytes(stored), content);
  auto plan = h.db().FindUpload(HexLower(Sha1Of(content)));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->complete);
  EXPECT_EQ(plan->stored_path, stored);

  mi::Response again;
  ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &again));
  EXPECT_FALSE(again.token_body().app_infos(0).need_upload());

  auto log = h.Log();
  // The stored file alone does not show how the middle chunk arrived. The log line with a
  // containers entry confirms that the service opened the container.
  bool saw_container = false;
  for (const auto& line : log)
    if (line.contains("containers")) saw_container = line["containers"][0]["opened"].get<bool>();
  EXPECT_TRUE(saw_container);
}

TEST(CloudService, BadChunksGetAnErrorCodeAndStoreNothing) {
  const uint32_t kChunk = 4096;
  ServiceHarness h(kChunk);
  LibraryClient client(h.keys());
  const std::string content = RandomBytes(10000, 9);
  mi::Response token;
  // The plan has to exist before the cases run. Without this token request every record would be
  // refused as belonging to a file never announced, and the other checks would not be reached.
  ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &token));
  const std::string first = Chunk(content, kChunk, 1);
  const std::string package = test::MakePackage(first, h.dir().path());

  struct Case {
    const char* what;
    int32_t error_code;
    // Gets a valid description of chunk 1 of 3 without data, plus an empty list of file parts. A
    // case usually adds the good package and then breaks one thing, so the expected code points to
    // a single check.
    std::function<void(mi::UploadRequestBody::AppInfo*, std::vector<HttpPart>*)> spoil;
  } cases[] = {
      {"chunk MD5 differs", kChunkMd5Mismatch,
       [&](auto* r, auto*) {
         r->set_chunk_data(package);
         r->set_chunk_md5(Md5Of("other"));
       }},
      {"no data at all", kChunkDataMissing, [&](auto*, auto*) {}},
      {"package is not a zip", kChunkDataDamaged,
       [&](auto* r, auto*) { r->set_chunk_data(first); }},
      {"package truncated", kChunkDataDamaged,
       [&](auto* r, auto*) { r->set_chunk_data(package.substr(0, package.size() / 2)); }},
      {"container under another key", kChunkDataDamaged,
       [&](auto*, auto* files) {
         // One bit of the key bytes changes while the other SessionKey fields stay as they were,
         // so the container fails because of the key itself. The package inside is good.
         SessionKey wrong = client.SlotKey(1);
         wrong.key[0] ^= 1;
         files->push_back(
             {"SuspiciousFiledata", "", test::MakeContainer(package, wrong, h.dir().path())});
       }},
      {"package entry larger than chunk_length", kChunkGeometry,
       [&](auto* r, auto*) {
         // The package unpacks to 4096 bytes, 96 more than the record now claims.
         r->set_chunk_data(package);
         r->set_chunk_length(4000);
       }},
      {"chunk_length larger than the chunk", kChunkGeometry,
       [&](auto* r, auto*) {
         r->set_chunk_data(package);
         r->set_chunk_length(5000);
       }},
      {"chunk index beyond the plan", kChunkGeometry,
       [&](auto* r, auto*) {
         r->set_chunk_data(package);
         r->set_chunk_index(4);
       }},
      {"chunk count differs from the plan", kChunkGeometry,
       [&](auto* r, auto*) {
         r->set_chunk_data(package);
         r->set_chunk_count(5);
       }},
      {"chunk shorter than the plan's", kChunkGeometry,
       [&](auto* r, auto*) {
         // MD5 and length are both recomputed for the 100 bytes, so the record agrees with its
         // data. The chunk is wrong only against the plan, which wants 4096 bytes for chunk 1.
         std::string part = first.substr(0, 100);
         r->set_chunk_data(test::MakePackage(part, h.dir().path()));
         r->set_chunk_md5(Md5Of(part));
         r->set_chunk_length(100);
       }},
      {"no meta record", kMetaMissing,
       [&](auto* r, auto*) {
         r->set_chunk_data(package);
         r->clear_meta_info();
       }},
      {"file never announced", kChunkGeometry,
       [&](auto* r, auto*) {
         r->set_chunk_data(package);
         r->mutable_meta_info()->set_file_sha1(std::string(20, '\x01'));
       }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's damage does not carry over into the next.
    auto record = ChunkRecord(content, kChunk, 1, 3);
    std::vector<HttpPart> files;
    c.spoil(&record, &files);
    mi::Response resp;
    // The exchange itself succeeds for a bad chunk. The failure is reported in the message, with
    // the same code in the header and in the upload body's result_code.
    ASSERT_TRUE(client.Exchange(h, kChunkUploadPath, UploadRequest(record), &resp, nullptr, files))
        << c.what;
    EXPECT_EQ(resp.header().error_code(), c.error_code) << c.what;
    EXPECT_EQ(resp.upload_body().result_code(), c.error_code) << c.what;
  }
  // All cases but the last name the announced file, so a chunk wrongly accepted by one of them
  // would still be on record here.
  EXPECT_TRUE(h.db().ReceivedChunks(HexLower(Sha1Of(content))).empty());
}

TEST(CloudService, AFileThatDoesNotMatchItsDigestsStartsOver) {
  const uint32_t kChunk = 4096;
  ServiceHarness h(kChunk);
  LibraryClient client(h.keys());
  const std::string announced = RandomBytes(6000, 1);
  std::string sent = announced;
  sent[5000] ^= 0x40;  // the second chunk differs from the file the token request described
  mi::Response resp;
  ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(announced), &resp));
  for (uint32_t i = 1; i <= 2; ++i) {
    // The record keeps the announced file's digests, but the chunk MD5 is replaced by that of the
    // bytes really sent. Each chunk therefore passes its own check, and the difference can only be
    // found over the whole file once chunk 2 completes it.
    auto record = ChunkRecord(announced, kChunk, i, 2);
    std::string chunk = Chunk(sent, kChunk, i);
    record.set_chunk_md5(Md5Of(chunk));
    record.set_chunk_data(test::MakePackage(chunk, h.dir().path()));
    ASSERT_TRUE(client.Exchange(h, kChunkUploadPath, UploadRequest(record), &resp));
    EXPECT_EQ(resp.header().error_code(), i == 1 ? kOk : kFileDigestMismatch);
  }
  // After the mismatch the file is wanted again from chunk 1, not from chunk 2, since the service
  // can't tell which chunk was wrong. Nothing may be left under the announced SHA-1.
  ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(announced), &resp));
  EXPECT_TRUE(resp.token_body().app_infos(0).need_upload());
  EXPECT_EQ(resp.token_body().app_infos(0).chunk_index(), 1u);
  EXPECT_FALSE(std::filesystem::exists(h.uploads_dir() + "/" + HexLower(Sha1Of(announced))));
}

TEST(CloudService, TokenSizesBeyond32BitsAreRefusedNotPlanned) {
  // A size near the int64 limit used to overflow the chunk-count arithmetic into a plan of one
  // chunk; a size of 2^32 into a count that no longer fits the 32-bit chunk numbers.
  const uint32_t kChunk = 4096;
  ServiceHarness h(kChunk);
  LibraryClient client(h.keys());
  const std::string content = RandomBytes(100, 4);
  // The largest 32-bit size, 4294967295, divided by 4096 and rounded up gives 1048576 chunks,
  // which is 2 to the power of 20. One byte more is refused. The size 2^44 + 1 would need 2^32 + 1
  // chunks, a count that cut to 32 bits would read as 1.
  struct Case {
    int64_t size;
    int32_t error_code;
    uint32_t chunk_count;
  } cases[] = {
      {0xFFFFFFFFll, kOk, 1u << 20},
      {0x100000000ll, kMalformedRequest, 0},
      {(int64_t{1} << 44) + 1, kMalformedRequest, 0},
      {INT64_MAX, kMalformedRequest, 0},
  };
  for (const Case& c : cases) {
    // Only the announced size is replaced. No chunk is sent, so it does not matter that the
    // content is just 100 bytes long.
    mi::Request request = TokenRequest(content);
    request.mutable_token_body()->mutable_app_infos(0)->set_file_size(c.size);
    mi::Response resp;
    ASSERT_TRUE(client.Exchange(h, kTokenPath, request, &resp)) << c.size;
    EXPECT_EQ(resp.header().error_code(), c.error_code) << c.size;
    if (c.error_code == kOk) {
      ASSERT_EQ(resp.token_body().app_infos_size(), 1);
      EXPECT_EQ(resp.token_body().app_infos(0).chunk_count(), c.chunk_count);
      EXPECT_EQ(resp.token_body().app_infos(0).chunk_index(), 1u);
    } else {
      // A refused size brings no app entry at all, so the client gets no plan it could start to
      // follow.
      EXPECT_EQ(resp.token_body().app_infos_size(), 0) << c.size;
    }
  }
}

TEST(CloudService, ANewPlanStartsFromAnEmptyPartFile) {
  // Chunks of an earlier plan for the same file (announced with another size) must not stay in
  // the part file the new plan's chunks are written into.
  const uint32_t kChunk = 4096;
  ServiceHarness h(kChunk);
  LibraryClient client(h.keys());
  const std::string content = RandomBytes(6000, 5);
  mi::Request oversized = TokenRequest(content);
  // Announcing 10000 bytes for a 6000-byte file gives a plan of three chunks, while the real file
  // needs two, of 4096 and 1904 bytes.
  oversized.mutable_token_body()->mutable_app_infos(0)->set_file_size(10000);
  mi::Response resp;
  ASSERT_TRUE(client.Exchange(h, kTokenPath, oversized, &resp));
  ASSERT_EQ(resp.token_body().app_infos(0).chunk_count(), 3u);
  // The third chunk of that plan lands at offset 8192, past the end of the real file.
  const std::string stray = RandomBytes(1808, 6);
  // The real content has no bytes at offset 8192, so the record is made for chunk 1 and its index,
  // MD5 and length are then overwritten. The length of 1808 is 10000 - 8192, which the plan
  // demands of its last chunk. It is accepted although chunks 1 and 2 have not arrived.
  auto record = ChunkRecord(content, kChunk, 1, 3);
  record.set_chunk_index(3);
  record.set_chunk_md5(Md5Of(stray));
  record.set_chunk_length(static_cast<uint32_t>(stray.size()));
  record.set_chunk_data(test::MakePackage(stray, h.dir().path()));
  ASSERT_TRUE(client.Exchange(h, kChunkUploadPath, UploadRequest(record), &resp));
  ASSERT_EQ(resp.header().error_code(), kOk) << h.Log().back().dump();

  for (uint32_t i = 1; i <= 2; ++i) {
    // The first of these token requests carries the true size and so replaces the plan. It must
    // ask for chunk 1, and after that chunk for chunk 2, with nothing counted from the earlier
    // plan.
    ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &resp));
    ASSERT_EQ(resp.token_body().app_infos(0).chunk_index(), i);
    auto chunk_record = ChunkRecord(content, kChunk, i, 2);
    chunk_record.set_chunk_data(test::MakePackage(Chunk(content, kChunk, i), h.dir().path()));
    ASSERT_TRUE(client.Exchange(h, kChunkUploadPath, UploadRequest(chunk_record), &resp));
    EXPECT_EQ(resp.header().error_code(), kOk) << h.Log().back().dump();
  }
  const std::string stored =
      nimbix::test::ReadFileBytes(h.uploads_dir() + "/" + HexLower(Sha1Of(content)));
  // Had the stray chunk stayed in the part file, the result would be 10000 bytes long instead of
  // 6000. Comparing the contents with EXPECT_TRUE keeps binary data out of the failure message.
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content);
}

TEST(CloudService, DirectUploadTakesTheWholeFileAsOneChunk) {
  ServiceHarness h;
  LibraryClient client(h.keys());
  const std::string content = RandomBytes(20000, 3);
  // No token request comes first: the record itself describes the file as chunk 1 of 1, with a
  // chunk size equal to the file size. The token request at the end shows that a file stored this
  // way also counts as present.
  auto record = ChunkRecord(content, 20000, 1, 1);
  record.set_chunk_data(test::MakePackage(content, h.dir().path()));
  mi::Response resp;
  ASSERT_TRUE(client.Exchange(h, kDirectUploadPath, UploadRequest(record), &resp));
  EXPECT_EQ(resp.header().error_code(), 0);
  EXPECT_EQ(nimbix::test::ReadFileBytes(h.uploads_dir() + "/" + HexLower(Sha1Of(content))),
            content);
  ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &resp));
  EXPECT_FALSE(resp.token_body().app_infos(0).need_upload());
}

TEST(CloudService, MalformedRequestsGetAnErrorAndNeverACrash) {
  ServiceHarness h;
  LibraryClient client(h.keys());
  mi::Response ok;
  // This exchange gives slot 0 an assigned key, so the next Pack produces a version 11 packet.
  // That packet is the good original which the cases below damage.
  ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{1, std::string(20, 'a')}}), &ok));
  std::string v11;
  ASSERT_TRUE(
      client.Pack(0, LibraryClient::Encode(QueryRequest({{1, std::string(20, 'a')}})), &v11));

  // Each variant alters one thing and leaves the rest of the packet as it was. Offset 3 holds the
  // cipher type and offset 7 lies within the CRC, while the cut version loses its last five bytes.
  std::string wrong_cipher = v11;
  wrong_cipher[3] = 2;
  std::string cut = v11.substr(0, v11.size() - 5);
  std::string bad_crc = v11;
  bad_crc[7] ^= 1;
  // The multipart flag tells which field matters: body for a plain request, parts for a form. The
  // case leaves the other one empty.
  struct Case {
    const char* what;
    std::string path;
    bool multipart;
    std::string body;
    std::vector<HttpPart> parts;
    int http_status;
  } cases[] = {
      {"no endpoint", "/elsewhere", false, v11, {}, 404},
      {"empty body", kQueryPath, false, "", {}, 400},
      {"one byte", kQueryPath, false, "\x0c", {}, 400},
      {"unknown version",
       kQueryPath,
       false,
       std::string("\x0c\x07") + std::string(40, 'x'),
       {},
       400},
      {"short v11 header", kQueryPath, false, v11.substr(0, 8), {}, 400},
      {"v11 cipher type 2", kQueryPath, false, wrong_cipher, {}, 400},
      {"v11 cut short", kQueryPath, false, cut, {}, 400},
      {"v11 CRC differs", kQueryPath, false, bad_crc, {}, 400},
      {"short v6",
       kQueryPath,
       false,
       std::string("\x0e\x06\x34\x31\x01\x08", 6) + std::string(20, 'z'),
       {},
       400},
      {"v6 garbage box",
       kQueryPath,
       false,
       std::string("\x0e\x06\x34\x31\x01\x08", 6) + std::string(120, 'z'),
       {},
       400},
      {"v6 key index 3",
       kQueryPath,
       false,
       std::string("\x0e\x06\x34\x31\x03\x08", 6) + std::string(120, 'z'),
       {},
       400},
      {"query as a form", kQueryPath, true, "", {{"SuspiciousFileinfo", "", v11}}, 400},
      {"token as a plain body", kTokenPath, false, v11, {}, 400},
      {"form without info part", kTokenPath, true, "", {{"SuspiciousFiledata", "", "x"}}, 400},
      {"two info parts",
       kTokenPath,
       true,
       "",
       {{"SuspiciousFileinfo", "", v11}, {"SuspiciousFileinfo", "", v11}},
       400},
      {"unknown part",
       kTokenPath,
       true,
       "",
       {{"SuspiciousFileinfo", "", v11}, {"Other", "", "x"}},
       400},
      {"part number with a sign",
       kChunkUploadPath,
       true,
       "",
       {{"SuspiciousFileinfo", "", v11}, {"SuspiciousFiledata+1", "", "x"}},
       400},
  };
  // Handle is called directly, so path, envelope and content can be combined freely, including
  // combinations an ordinary client would not send.
  for (const Case& c : cases) {
    CloudRequest r;
    r.path = c.path;
    r.multipart = c.multipart;
    r.body = c.body;
    r.parts = c.parts;
    CloudReply reply = h.service().Handle(r);
    EXPECT_EQ(reply.http_status, c.http_status) << c.what;
    // Every refusal, even the 404 for an unknown path, must leave a log line with a reason. The
    // last line is therefore the one for this request.
    EXPECT_FALSE(h.Log().back()["error"].get<std::string>().empty()) << c.what;
  }

  // Packets that open but carry no usable message are answered in the protocol.
  struct MessageCase {
    const char* what;
    std::string payload;
    int32_t error_code;
  } messages[] = {
      {"not a message", "\xff\xff\xff", kMalformedRequest},
      {"Request without its header", std::string("\x12\x00", 2), kMalformedRequest},
      {"query endpoint without a query body", LibraryClient::Encode([] {
         mi::Request r;
         test::FillHeader(&r);
         r.mutable_token_body();
         return r;
       }()),
       kWrongBody},
  };
  for (const MessageCase& m : messages) {
    std::string packet, payload;
    ASSERT_TRUE(client.Pack(0, m.payload, &packet));
    CloudReply reply = h.PostPlain(kQueryPath, packet);
    ASSERT_EQ(reply.http_status, 200) << m.what;
    // The reply has to unpack under the same key, which shows that a bad message does not cost the
    // client its session.
    ASSERT_TRUE(client.Unpack(reply.body, &payload)) << m.what;
    mi::Response resp;
    ASSERT_TRUE(LibraryClient::Decode(payload, &resp)) << m.what;
    EXPECT_EQ(resp.header().error_code(), m.error_code) << m.what;
    EXPECT_FALSE(resp.has_cloud_query_body()) << m.what;
  }
}

TEST(CloudService, InjectedFaultsShapeTheNextReply) {
  ServiceHarness h;
  LibraryClient client(h.keys());
  mi::Response resp;
  ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{1, std::string(20, 'a')}}), &resp));

  // The outcomes follow the layers of a reply. A packet may fail to unpack, with or without a
  // request for a new key; it may unpack to bytes that are no message; or it may decode, with or
  // without a query body. For kHttp only the HTTP status is checked.
  enum Outcome { kDecodes, kNoBody, kUndecodable, kUnpackFails, kRekey, kHttp };
  struct Case {
    const char* fault;
    Outcome outcome;
    int http_status = 200;
    int32_t error_code = 0;
  } cases[] = {
      {R"({"error_code":7})", kDecodes, 200, 7},
      {R"({"no_body":true})", kNoBody},
      {R"({"missing_field":true})", kUndecodable},
      {R"({"status_nibble":3})", kRekey},
      {R"({"status_nibble":2})", kUnpackFails},
      {R"({"bad_crc":true})", kUnpackFails},
      {R"({"garbage_bytes":64})", kUnpackFails},
      {R"({"empty_body":true})", kUnpackFails},
      {R"({"http_status":503})", kHttp, 503},
      {R"({"forget_keys":true})", kRekey},
      {R"({"endpoint":"token","error_code":9})", kDecodes, 200, 0},  // not for this endpoint
  };
  for (const Case& c : cases) {
    Fault f;
    std::string error;
    ASSERT_TRUE(ParseFault(nlohmann::json::parse(c.fault), &f, &error)) << error;
    // A fault is used up by the reply it shapes. The recovery exchange in the kRekey cases
    // therefore gets a normal answer.
    h.service().fault_plan().Add({f});
    std::string packet, payload;
    ASSERT_TRUE(
        client.Pack(0, LibraryClient::Encode(QueryRequest({{2, std::string(20, 'a')}})), &packet));
    // Each case needs an assigned key to start from, so a case that loses the key has to renew it
    // before the loop goes on.
    ASSERT_FALSE(client.last_was_exchange()) << c.fault;
    CloudReply reply = h.PostPlain(kQueryPath, packet);
    EXPECT_EQ(reply.http_status, c.http_status) << c.fault;
    int new_key = 0;
    bool unpacked = client.Unpack(reply.body, &payload, &new_key);
    mi::Response r;
    switch (c.outcome) {
      case kDecodes:
      case kNoBody:
        ASSERT_TRUE(unpacked) << c.fault;
        ASSERT_TRUE(LibraryClient::Decode(payload, &r)) << c.fault;
        EXPECT_EQ(r.header().error_code(), c.error_code) << c.fault;
        // An injected error code leaves the query body in place, so error_code 7 still arrives
        // together with a body. Only no_body removes it.
        EXPECT_EQ(r.has_cloud_query_body(), c.outcome == kDecodes) << c.fault;
        break;
      case kUndecodable:
        ASSERT_TRUE(unpacked) << c.fault;
        EXPECT_FALSE(LibraryClient::Decode(payload, &r)) << c.fault;
        break;
      case kUnpackFails:
        EXPECT_FALSE(unpacked) << c.fault;
        // A damaged reply must not look like a lost key. With new_key at 0 the client keeps its
        // key, and the next case goes on using it.
        EXPECT_EQ(new_key, 0) << c.fault;
        break;
      case kRekey:
        EXPECT_FALSE(unpacked) << c.fault;
        EXPECT_EQ(new_key, 1) << c.fault;
        ASSERT_TRUE(client.store().MarkKeyFresh(0));
        ASSERT_TRUE(client.Exchange(h, kQueryPath, QueryRequest({{3, std::string(20, 'a')}}), &r))
            << c.fault;
        break;
      case kHttp:
        break;
    }
  }
  // The token fault is still waiting for its endpoint.
  ASSERT_EQ(h.service().fault_plan().Pending().size(), 1u);

  // A delay is handed to the server, which waits before answering.
  Fault slow;
  // This fault names no endpoint, so it applies to the query although the token fault is still
  // waiting ahead of it.
  slow.delay_ms = 25;
  h.service().fault_plan().Add({slow});
  std::string packet;
  ASSERT_TRUE(
      client.Pack(0, LibraryClient::Encode(QueryRequest({{4, std::string(20, 'a')}})), &packet));
  EXPECT_EQ(h.PostPlain(kQueryPath, packet).delay_ms, 25);
}

TEST(CloudService, ATokenFaultRewritesTheChunkIndexOfTheAnswer) {
  ServiceHarness h(4096);
  LibraryClient client(h.keys());
  const std::string content = RandomBytes(10000, 5);
  // The plan has chunks 1 to 3, so 0 and 4 are the nearest values outside it on either side. Only
  // the index is rewritten; the count stays at 3.
  for (uint32_t forced : {0u, 4u}) {
    Fault f;
    f.endpoint = "token";
    f.chunk_index = forced;
    h.service().fault_plan().Add({f});
    mi::Response resp;
    ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &resp));
    ASSERT_EQ(resp.token_body().app_infos_size(), 1);
    EXPECT_EQ(resp.token_body().app_infos(0).chunk_index(), forced);
    EXPECT_EQ(resp.token_body().app_infos(0).chunk_count(), 3u);
  }
  // With the faults used up, the service answers from its own plan again. Index 1 shows that the
  // forced values changed the replies and not the stored state.
  mi::Response plain;
  ASSERT_TRUE(client.Exchange(h, kTokenPath, TokenRequest(content), &plain));
  EXPECT_EQ(plain.token_body().app_infos(0).chunk_index(), 1u);
}

TEST(CloudService, AFaultyKeyExchangeReplyLeavesTheClientSlotFresh) {
  ServiceHarness h;
  for (const char* fault : {R"({"status_nibble":1})", R"({"bad_crc":true})"}) {
    // A new client for each fault makes the request a key exchange, so the fault hits the very
    // reply that carries the assigned key.
    LibraryClient client(h.keys());
    Fault f;
    std::string error;
    ASSERT_TRUE(ParseFault(nlohmann::json::parse(fault), &f, &error));
    h.service().fault_plan().Add({f});
    mi::Response resp;
    EXPECT_FALSE(client.Exchange(h, kQueryPath, QueryRequest({{1, std::string(20, 'a')}}), &resp))
        << fault;
    SessionKey key;
    bool fresh = false;
    // The slot must still be marked fresh, so that the next request is a key exchange again. If
    // the mark were cleared, the client would go on to version 11 packets without having taken
    // over a key from the reply.
    ASSERT_TRUE(client.store().GetKey(0, &key, &fresh));
    EXPECT_TRUE(fresh) << fault;
  }
}

}  // namespace
}  // namespace nimbix::cloud
