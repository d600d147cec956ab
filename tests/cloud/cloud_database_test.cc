// The service database: schema migration, verdict records and upload state.
#include "store/cloud_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace nimbix::cloud {
namespace {

// Gives the fields values that differ from their defaults, and sub_level is level + 1 (30 gives
// 31), so a column that is dropped or read in place of its neighbour shows up in a test.
Verdict MakeVerdict(DigestKind kind, const std::string& digest, int level) {
  Verdict v;
  v.kind = kind;
  v.digest_hex = digest;
  v.level = level;
  v.sub_level = level + 1;
  v.trojan_name = "Trojan.Test";
  v.soft_class = "class";
  v.desc = "a, \"quoted\" description";
  v.ext_info = "{}";
  v.upload_flag = true;
  v.engine_level = 45;
  v.engine_score = 99;
  return v;
}

TEST(CloudDatabase, CreatesSchemaOnceAndKeepsRecordsAcrossOpens) {
  test::TempDir dir;
  const std::string path = dir.File("verdicts.db");
  const std::string digest(40, 'a');
  {
    // This inner scope destroys the first CloudDatabase before the second opens the path, so the
    // record found below can only have come from the file.
    CloudDatabase db;
    std::string error;
    ASSERT_TRUE(db.Open(path, &error)) << error;
    ASSERT_TRUE(db.PutVerdict(MakeVerdict(DigestKind::kMfSha1, digest, 30)));
  }
  CloudDatabase again;
  std::string error;
  ASSERT_TRUE(again.Open(path, &error)) << error;
  auto v = again.FindVerdict(DigestKind::kMfSha1, digest);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->level, 30);
  EXPECT_EQ(v->sub_level, 31);
  EXPECT_EQ(v->desc, "a, \"quoted\" description");
  EXPECT_TRUE(v->upload_flag);
  EXPECT_EQ(v->engine_level, 45);
  EXPECT_EQ(v->engine_score, 99);
  // The same digest under another kind is another record.
  EXPECT_FALSE(again.FindVerdict(DigestKind::kFileSha1, digest));
}

TEST(CloudDatabase, RefusesASchemaNewerThanItKnows) {
  test::TempDir dir;
  const std::string path = dir.File("future.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  // user_version is kept in the database file itself, so it outlives this connection. Closing here
  // leaves no second connection open while Open looks at the file.
  sqlite3_close(raw);
  CloudDatabase db;
  std::string error;
  EXPECT_FALSE(db.Open(path, &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST(CloudDatabase, ReplacesAVerdictAndListsInKeyOrder) {
  test::TempDir dir;
  CloudDatabase db;
  std::string error;
  ASSERT_TRUE(db.Open(dir.File("v.db"), &error)) << error;
  // The first and third puts share kind and digest, so the later level 7 replaces level 1 and four
  // puts leave three records.
  ASSERT_TRUE(db.PutVerdict(MakeVerdict(DigestKind::kFileSha1, std::string(40, 'b'), 1)));
  ASSERT_TRUE(db.PutVerdict(MakeVerdict(DigestKind::kCertFingerprint, std::string(32, 'c'), 2)));
  ASSERT_TRUE(db.PutVerdict(MakeVerdict(DigestKind::kFileSha1, std::string(40, 'b'), 7)));
  // Text that would break SQL built by concatenation is only data here.
  ASSERT_TRUE(db.PutVerdict(MakeVerdict(DigestKind::kMfSha1, "x'); DROP TABLE verdicts; --", 3)));
  auto all = db.ListVerdicts();
  ASSERT_EQ(all.size(), 3u);
  // The certificate record went in second but comes out first. The three records have three
  // different kinds, so the kind alone settles their order here.
  EXPECT_EQ(all[0].kind, DigestKind::kCertFingerprint);
  EXPECT_EQ(all[1].kind, DigestKind::kFileSha1);
  EXPECT_EQ(all[1].level, 7);
  EXPECT_EQ(all[2].digest_hex, "x'); DROP TABLE verdicts; --");
}

TEST(CloudDatabase, TracksUploadPlansAndTheirChunks) {
  test::TempDir dir;
  CloudDatabase db;
  std::string error;
  ASSERT_TRUE(db.Open(dir.File("u.db"), &error)) << error;
  const std::string sha1(40, 'd');
  EXPECT_FALSE(db.FindUpload(sha1));
  UploadPlan plan;
  plan.sha1_hex = sha1;
  plan.md5_hex = std::string(32, 'e');
  // 10000 bytes in chunks of 4096 make three chunks: 4096, 4096 and a last one of 1808.
  plan.size = 10000;
  plan.chunk_size = 4096;
  plan.chunk_count = 3;
  plan.file_path = "/sdcard/a.apk";
  ASSERT_TRUE(db.PutUpload(plan));
  // Chunks may arrive in any order. The index counts from 1, so chunk 2 starts at offset (2 - 1) *
  // 4096 = 4096.
  ASSERT_TRUE(db.AddChunk(sha1, 2, 4096, 4096, std::string(32, '1')));
  ASSERT_TRUE(db.AddChunk(sha1, 1, 0, 4096, std::string(32, '2')));
  ASSERT_TRUE(
      db.AddChunk(sha1, 2, 4096, 4096, std::string(32, '3')));  // a resent chunk counts once
  EXPECT_EQ(db.ReceivedChunks(sha1), (std::set<uint32_t>{1, 2}));
  plan.complete = true;
  plan.stored_path = "stored";
  // A second put under the same sha1 updates the stored plan, which is how an upload goes from
  // open to complete.
  ASSERT_TRUE(db.PutUpload(plan));
  auto back = db.FindUpload(sha1);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->complete);
  EXPECT_EQ(back->size, 10000);
  EXPECT_EQ(back->chunk_count, 3u);
  EXPECT_EQ(back->stored_path, "stored");
  ASSERT_TRUE(db.ResetChunks(sha1));
  EXPECT_TRUE(db.ReceivedChunks(sha1).empty());
}

}  // namespace
}  // namespace nimbix::cloud
