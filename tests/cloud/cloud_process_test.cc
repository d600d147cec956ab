// The nimbix-cloud process as a user starts it: command line, settings, signals, the control
// endpoint and a real exchange over HTTP, through the test fixture.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "cli/cloud_cli.h"
#include "http/http_server.h"
#include "http_test_support.h"
#include "service_harness.h"
#include "store/sqlite_db.h"
#include "support/cloud_fixture.h"
#include "support/hex_text.h"
#include "support/temp_dir.h"

namespace nimbix::cloud {
namespace {

namespace mi = mobile::info;
using nimbix::test::CloudFixture;
using nimbix::test::CloudFixtureOptions;
using RunOptions = CloudFixture::RunOptions;
namespace fs = std::filesystem;

// Every entry of a folder, as names relative to it.
std::vector<std::string> FolderEntries(const std::string& folder) {
  // An empty folder gives an empty list, which callers use as proof that a command created
  // nothing. The walk is recursive, so files in subfolders count too.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(e.path(), folder).string());
  return names;
}

// The test sends the signal and reaps the child itself instead of calling Stop(), because it needs
// the raw wait status: WIFEXITED tells a process that exited by itself from one that the signal
// killed.
TEST(CloudProcess, ServesOnAFreePortAndStopsCleanlyOnEitherSignal) {
  // SIGTERM is a service manager's ordinary stop; SIGINT an interrupt at a terminal.
  const struct {
    int sig;
    // 130 follows the shell convention of 128 plus the signal number, and SIGINT is 2.
    int status;
  } cases[] = {{SIGTERM, 0}, {SIGINT, 130}};
  for (const auto& [sig, expected] : cases) {
    // A new fixture for each signal, since the process of the previous round is gone.
    CloudFixture cloud;
    ASSERT_TRUE(cloud.Start()) << cloud.error();
    EXPECT_GT(cloud.port(), 0);
    nlohmann::json status = cloud.Status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["keys"], 0);
    pid_t pid = cloud.pid();
    ASSERT_EQ(kill(pid, sig), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(wstatus), expected) << "signal " << sig;
  }
}

TEST(CloudProcess, UsageErrorsExitTwoAndHelpAndVersionExitZero) {
  nimbix::test::TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    // Text that must occur somewhere in the output. For the errors it is the offending value or
    // option, so a message that fails to name the culprit does not pass.
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "--port INT:INT in [0 - 65535]=18080"},  // defaults shown
      {{"--version"}, 0, "nimbix-cloud 0."},
      {{"--port", "70000"}, 2, "70000"},
      {{"--no-such-option"}, 2, "--no-such-option"},
      {{"verdicts"}, 2, "subcommand"},
      {{"verdicts", "import"}, 2, "FILE"},
      {{"verdicts", "add", "--db", dir.File("v.db"), "--digest", "abc"}, 2, "--digest"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(CloudFixture::RunBinary(c.args, &out), c.status) << c.args[0] << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args[0] << "\n" << out;
  }
}

// The second service must fail to bind while the first holds the port, then bind as soon as the
// first has stopped. The two halves pull against each other: socket options that permit quick
// reuse must not also permit sharing.
TEST(CloudProcess, APortThatAnotherProcessHoldsIsRefusedNotShared) {
  CloudFixture first;
  ASSERT_TRUE(first.Start()) << first.error();
  ASSERT_TRUE(first.Status().is_object());  // a connection, so that the stop leaves TIME_WAIT
  nimbix::test::TempDir dir;
  const std::vector<std::string> args = {
      "--port",    std::to_string(first.port()), "--db",       dir.File("second.db"),
      "--uploads", dir.File("uploads"),          "--key-file", CloudFixture::DevKeyFile()};
  RunOptions run;
  run.timeout_ms = 5000;  // a second service that binds would serve until killed
  std::string out;
  // RunBinary gives -1 for a process killed at the timeout, so 1 here means that the service gave
  // up by itself.
  EXPECT_EQ(CloudFixture::RunBinary(args, &out, run), 1) << out;
  EXPECT_NE(out.find("port " + std::to_string(first.port()) + " is already in use"),
            std::string::npos)
      << out;
  // The service must not announce an address that it failed to get.
  EXPECT_EQ(out.find("listening on"), std::string::npos) << out;

  // Once the holder has gone the port is free again at once, TIME_WAIT or not.
  ASSERT_EQ(first.Stop(), 0);
  // This run is expected to last until it is killed, so the timeout is now the time the step takes
  // and is kept short.
  run.timeout_ms = 1500;
  EXPECT_EQ(CloudFixture::RunBinary(args, &out, run), -1) << out;  // served until killed
  EXPECT_NE(out.find("listening on 127.0.0.1:" + args[1]), std::string::npos) << out;
}

TEST(CloudProcess, AConfigLineItDoesNotUnderstandIsAUsageErrorNamingTheLine) {
  nimbix::test::TempDir dir;
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"port = 0\nchunk-sise = 4096\n", "line 2: unknown setting \"chunk-sise\""},
      {"# settings\n\nenable-control\n", "line 3: expected NAME = VALUE"},
      {"listen: 127.0.0.1\n", "line 1: expected NAME = VALUE"},
      {"[default]\nport = 0\n[verdicts]\nlevel = 3\n", "line 3: sections are not settings"},
      {"config = other.ini\n", "line 1: unknown setting \"config\""},
  };
  for (const auto& c : cases) {
    const std::string config = dir.Write("cloud.ini", c.text);
    // A key file that does not exist: a config file that was taken stops at the keys.
    std::string out;
    RunOptions run;
    run.timeout_ms = 5000;
    // The exit status tells how far the start got: 2 means that the config file was refused, 1
    // that it was accepted and the start then failed on the missing key file.
    EXPECT_EQ(CloudFixture::RunBinary({"--config", config, "--port", "0", "--key-file",
                                       dir.File("none.keys"), "--db", dir.File("c.db")},
                                      &out, run),
              2)
        << c.text << "\n"
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.text << "\n" << out;
  }
  // The names that the command line takes are accepted, with INI or TOML comments.
  const std::string good = dir.Write(
      "good.ini", "[default]\n; comment\nchunk-size = 4096\n# comment\nkey-lifetime = 5\n");
  std::string out;
  // Uses the same missing key file as above, so status 1 and a message about the key file show
  // that every line of this config was accepted.
  EXPECT_EQ(CloudFixture::RunBinary({"--config", good, "--port", "0", "--key-file",
                                     dir.File("none.keys"), "--db", dir.File("c.db")},
                                    &out),
            1)
      << out;
  EXPECT_NE(out.find("key file"), std::string::npos) << out;
}

TEST(CloudProcess, OnlyACommandThatWritesADatabaseNamedByDbCreatesOne) {
  nimbix::test::TempDir cwd;  // where a default database would land
  nimbix::test::TempDir elsewhere;
  RunOptions in_cwd;
  // Relative paths and any default file name resolve in this folder, so whatever a command creates
  // without being told to would be found here.
  in_cwd.cwd = cwd.path();
  const std::string digest(40, 'c');
  const struct {
    std::vector<std::string> args;
    // A missing --db is a usage error (2), while a --db that names no existing file is a failure
    // at run time (1).
    int status;
    const char* says;
  } refused[] = {
      {{"verdicts", "list"}, 2, "verdicts list needs --db FILE"},
      {{"verdicts", "add", "--digest", digest}, 2, "verdicts add needs --db FILE"},
      {{"verdicts", "import", "-"}, 2, "verdicts import needs --db FILE"},
      {{"verdicts", "list", "--db", "missing.db"}, 1, "database missing.db does not exist"},
  };
  for (const auto& c : refused) {
    std::string out;
    EXPECT_EQ(CloudFixture::RunBinary(c.args, &out, in_cwd), c.status) << c.args[1] << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // One check after all the refused commands. It also covers "--db missing.db", which a plain
  // SQLite open would have created.
  EXPECT_TRUE(FolderEntries(cwd.path()).empty());

  // A file that is there but holds no database of this service is not written to.
  const std::string empty = cwd.Write("empty.db", "");
  std::string out;
  EXPECT_EQ(CloudFixture::RunBinary({"verdicts", "list", "--db", empty}, &out), 1);
  EXPECT_NE(out.find("is not a nimbix-cloud database"), std::string::npos) << out;
  // SQLite opens a zero-length file as an empty database, so a size that is still 0 shows that no
  // schema was written into it.
  EXPECT_EQ(fs::file_size(empty), 0u);
  // Removed so that the next check of this folder can again expect it to be empty.
  fs::remove(empty);

  // The service without --db serves from memory and writes only the uploads folder it is given.
  RunOptions serve = in_cwd;
  serve.timeout_ms = 1500;
  // The uploads folder lies outside the working directory, so anything found in the working
  // directory afterwards would be a file nobody asked for.
  EXPECT_EQ(CloudFixture::RunBinary({"--port", "0", "--uploads", elsewhere.File("uploads"),
                                     "--key-file", CloudFixture::DevKeyFile()},
                                    &out, serve),
            -1);  // served until killed
  EXPECT_NE(out.find("listening on"), std::string::npos) << out;
  EXPECT_NE(out.find("kept in memory"), std::string::npos) << out;
  EXPECT_TRUE(FolderEntries(cwd.path()).empty());

  // import - reads the records from standard input and creates the database it is given.
  RunOptions piped;
  // Only three columns are given, so the listing below can show that the rest take defaults.
  piped.stdin_text = "kind,digest,level\nfile_sha1," + digest + ",55\n";
  const std::string db = elsewhere.File("new.db");
  ASSERT_EQ(CloudFixture::RunBinary({"verdicts", "import", "-", "--db", db}, &out, piped), 0)
      << out;
  EXPECT_NE(out.find("imported 1 verdicts"), std::string::npos) << out;
  ASSERT_EQ(CloudFixture::RunBinary({"verdicts", "list", "--db", db}, &out), 0) << out;
  EXPECT_NE(out.find("file_sha1," + digest + ",55,"), std::string::npos) << out;
  piped.stdin_text = "kind,digest\nmf_sha1,zz\n";
  EXPECT_EQ(CloudFixture::RunBinary({"verdicts", "import", "-", "--db", db}, &out, piped), 2);
  EXPECT_NE(out.find("standard input: line 2"), std::string::npos) << out;
}

// Copies the binary into two made-up layouts and starts it without --key-file, so that the key
// file can only be found relative to the binary's own folder.
TEST(CloudProcess, TheDevelopmentKeyFileIsFoundBesideTheBinaryAndAnInstalledOneHasNone) {
  const std::string relative = DevKeyFileFromBinary();
  if (relative.empty()) GTEST_SKIP() << "this build uses deployment keys";
  // With an absolute path, the join bin_dir / relative further down would drop bin_dir and point
  // outside the temporary folder.
  ASSERT_FALSE(fs::path(relative).is_absolute()) << relative;
  nimbix::test::TempDir dir;
  // Deep enough that the relative path stays inside the folder.
  const struct {
    const char* bin_dir;
    bool with_key_file;
  } cases[] = {{"moved/build/tools/cloud/x/y", true}, {"prefix/usr/lib/x/y/bin", false}};
  for (const auto& c : cases) {
    const fs::path bin_dir = fs::path(dir.path()) / c.bin_dir;
    fs::create_directories(bin_dir);
    const fs::path binary = bin_dir / "nimbix-cloud";
    fs::copy_file(CloudFixture::BinaryPath(), binary);
    // Folds the ".." steps as text, without looking at the disk. The prefix check on the next line
    // needs that, since an unfolded path would start with the folder's name even if it climbed out
    // of it.
    const fs::path key_file = (bin_dir / relative).lexically_normal();
    // rfind with position 0 is a starts-with test. It must hold before anything is created, or the
    // copy below could write outside the temporary folder.
    ASSERT_EQ(key_file.string().rfind(dir.path(), 0), 0u) << key_file;
    if (c.with_key_file) {
      fs::create_directories(key_file.parent_path());
      fs::copy_file(CloudFixture::DevKeyFile(), key_file);
    }
    RunOptions run;
    run.binary = binary.string();
    // With a key file the service runs until it is killed, so the limit is short. Without one it
    // should exit by itself, so the limit only guards against a hang.
    run.timeout_ms = c.with_key_file ? 1500 : 5000;
    std::string out;
    const int status = CloudFixture::RunBinary(
        {"--port", "0", "--db", dir.File("k.db"), "--uploads", dir.File("uploads")}, &out, run);
    if (c.with_key_file) {
      EXPECT_EQ(status, -1) << out;  // served until killed
      EXPECT_NE(out.find("listening on"), std::string::npos) << out;
    } else {
      // The refusal must also tell the user the command that makes a key file.
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(out.find("no key file"), std::string::npos) << out;
      EXPECT_NE(out.find("nimbix-cloud keys generate FILE"), std::string::npos) << out;
    }
  }
}

TEST(CloudProcess, HelpNamesTheSettingsAndAStartWithoutKeysIsRefused) {
  std::string out;
  EXPECT_EQ(CloudFixture::RunBinary({"--help"}, &out), 0);
  for (const char* word : {"--port", "--key-file", "--db", "--log", "--enable-control",
                           "--chunk-size", "--config", "verdicts", "keys"})
    EXPECT_NE(out.find(word), std::string::npos) << word;

  nimbix::test::TempDir dir;
  // Port 0 lets the system choose a free port, so a port conflict cannot be the cause of this
  // failure.
  EXPECT_NE(CloudFixture::RunBinary(
                {"--port", "0", "--db", dir.File("db"), "--key-file", dir.File("none.keys")}, &out),
            0);
  EXPECT_NE(out.find("key file"), std::string::npos) << out;
  EXPECT_NE(CloudFixture::RunBinary({"--port", "70000"}, &out), 0);
}

// Two records go in by different routes, import and add, and two bad ones are refused. The exact
// listing at the end covers all four, since a refused record that was stored after all would add a
// row.
TEST(CloudProcess, VerdictCommandsImportAddAndListThroughTheDatabase) {
  nimbix::test::TempDir dir;
  const std::string db = dir.File("v.db");
  const std::string sha1(40, 'a');
  std::string csv =
      dir.Write("v.csv", "kind,digest,level,trojan_name\nmf_sha1," + sha1 + ",30,\"Trojan, X\"\n");
  std::string out;
  ASSERT_EQ(CloudFixture::RunBinary({"verdicts", "import", csv, "--db", db}, &out), 0) << out;
  EXPECT_NE(out.find("imported 1"), std::string::npos);
  // Here --db comes before the subcommand and elsewhere after it; both places must work. The
  // digest is given in upper case on purpose.
  ASSERT_EQ(
      CloudFixture::RunBinary({"--db", db, "verdicts", "add", "--kind", "file_sha1", "--digest",
                               std::string(40, 'B'), "--level", "42", "--upload-flag", "1"},
                              &out),
      0)
      << out;
  std::string bad = dir.Write("bad.csv", "kind,digest\nmf_sha1,zz\n");
  EXPECT_EQ(CloudFixture::RunBinary({"verdicts", "import", bad, "--db", db}, &out), 2);
  EXPECT_NE(out.find("line 2"), std::string::npos) << out;
  EXPECT_EQ(CloudFixture::RunBinary({"verdicts", "add", "--db", db, "--digest", "abc"}, &out), 2);

  ASSERT_EQ(CloudFixture::RunBinary({"verdicts", "list", "--db", db}, &out), 0);
  // The file_sha1 record comes first although it was added last, its digest is now lower case, and
  // the name containing a comma is quoted again. Columns that were not given print as empty text
  // or 0.
  EXPECT_EQ(out,
            "kind,digest,level,sub_level,trojan_name,soft_class,desc,ext_info,upload_flag,engine_"
            "level,engine_score\n"
            "file_sha1," +
                std::string(40, 'b') +
                ",42,0,,,,,1,0,0\n"
                "mf_sha1," +
                sha1 + ",30,0,\"Trojan, X\",,,,0,0,0\n");
}

// The records of a database as `verdicts list` prints them.
std::string ListedVerdicts(const std::string& db) {
  std::string out;
  // A listing that fails is recorded as a failure but its output is still returned, so a caller's
  // comparison runs and reports as well.
  EXPECT_EQ(CloudFixture::RunBinary({"verdicts", "list", "--db", db}, &out), 0) << out;
  return out;
}

// A CSV of n mf_sha1 records whose digests count up from first (without its header line:
// more records to append).
std::string CountingCsv(size_t first, size_t n, bool header = true) {
  // Pass header as false when the text is appended to another CSV, because a second header line in
  // the middle would be read as a record.
  std::string csv = header ? "kind,digest,level,trojan_name\n" : "";
  // 40 hex digits of a SHA-1 and the terminating NUL.
  char digest[41];
  for (size_t i = first; i < first + n; ++i) {
    // Pads with zeros to 40 lower-case hex digits, so CountingCsv(10, 5) yields digests ending in
    // a, b, c, d and e.
    std::snprintf(digest, sizeof digest, "%040zx", i);
    csv += std::string("mf_sha1,") + digest + ",70,Trojan.N\n";
  }
  return csv;
}

// Takes a listing of the store, lets an import fail first in parsing and then in writing, and
// compares the listing after each failure.
TEST(CloudProcess, AnImportThatFailsAnywhereLeavesTheStoreAsItWas) {
  nimbix::test::TempDir dir;
  const std::string db = dir.File("v.db");
  std::string out;
  ASSERT_EQ(
      CloudFixture::RunBinary(
          {"verdicts", "import", dir.Write("first.csv", CountingCsv(1, 2)), "--db", db}, &out),
      0)
      << out;
  const std::string before = ListedVerdicts(db);

  // A malformed line after good ones, one of which would replace a stored record.
  std::string bad_line = CountingCsv(2, 3) + "mf_sha1,zz\n" + CountingCsv(5, 1, false);
  // The good lines before the bad one carry digests 2, 3 and 4. The store holds 1 and 2, so an
  // import that wrote as it read would leave 3 and 4 as extra rows.
  EXPECT_EQ(CloudFixture::RunBinary(
                {"verdicts", "import", dir.Write("bad.csv", bad_line), "--db", db}, &out),
            2);
  EXPECT_EQ(ListedVerdicts(db), before);

  // The store refuses the third record of five (a trigger stands for a full disk or a lock).
  char refused[41];
  // 12 is the third of the digests 10 to 14 imported below, so two inserts have gone through when
  // the trigger fires. The text must match CountingCsv's format exactly, or the trigger never
  // fires.
  std::snprintf(refused, sizeof refused, "%040zx", size_t{12});
  {
    // The block destroys this handle before the binary opens the same file.
    SqliteDb raw;
    std::string error;
    ASSERT_TRUE(raw.Open(db, &error, false)) << error;
    // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open with
    // its earlier inserts, so it is up to the importer to roll back the two records already
    // written.
    const std::string trigger =
        std::string("CREATE TRIGGER refuse BEFORE INSERT ON verdicts WHEN NEW.digest = '") +
        refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
    ASSERT_TRUE(raw.Exec(trigger.c_str(), &error)) << error;
  }
  // Status 1, not 2: the input is well formed and it is the store that failed.
  EXPECT_EQ(
      CloudFixture::RunBinary(
          {"verdicts", "import", dir.Write("refused.csv", CountingCsv(10, 5)), "--db", db}, &out),
      1);
  EXPECT_NE(out.find("nothing was imported"), std::string::npos) << out;
  EXPECT_EQ(ListedVerdicts(db), before);
}

TEST(CloudProcess, AnImportKilledMidwayStoresAllOrNothing) {
  nimbix::test::TempDir dir;
  const std::string db = dir.File("v.db");
  // Large enough that the import takes a while, which gives the kills below a chance to land at
  // different stages of it.
  const std::string csv = dir.Write("many.csv", CountingCsv(0, 100000));
  std::string out;
  // Creates the database, so that it can be opened below even if the first import dies early. The
  // kind file_sha1 cannot collide with the mf_sha1 records of the import.
  ASSERT_EQ(CloudFixture::RunBinary({"verdicts", "add", "--db", db, "--kind", "file_sha1",
                                     "--digest", std::string(40, 'c'), "--level", "1"},
                                    &out),
            0)
      << out;
  // Killed after reading, while writing, or after finishing: whichever, never a part.
  for (int kill_after_ms : {150, 400, 900}) {
    RunOptions run;
    run.timeout_ms = kill_after_ms;
    (void)CloudFixture::RunBinary({"verdicts", "import", csv, "--db", db}, &out, run);
    // SQLite undoes an unfinished transaction when the file is next used, so this connection sees
    // what the next run of the service would see.
    SqliteDb raw;
    std::string error;
    ASSERT_TRUE(raw.Open(db, &error, false)) << error;
    SqliteStatement count(raw, "SELECT count(*) FROM verdicts");
    // Steps to the single result row, which must be done before its column is read.
    ASSERT_TRUE(count.Row()) << raw.LastError();
    const int64_t rows = count.Int(0);
    // 1 is the record added beforehand alone, 100001 that record and the whole import. Once one
    // round has finished, later rounds replace the same digests, so the total stays 100001.
    EXPECT_TRUE(rows == 1 || rows == 100001) << "killed after " << kill_after_ms << " ms: " << rows;
  }
}

TEST(CloudProcess, SigtermStopsWithinASecondWhateverTheClientsDo) {
  CloudFixture cloud;
  CloudFixtureOptions options;
  // With a single worker and a body limit of an hour, neither a spare thread nor an expiring
  // timeout can be what makes the stop quick.
  options.extra_args = {"--threads", "1", "--read-timeout", "3600"};
  ASSERT_TRUE(cloud.Start(options)) << cloud.error();
  std::vector<int> clients;
  // Three kinds of client, three of each: headers complete but no body, headers cut off in the
  // middle, and connected without sending a byte.
  for (const char* first :
       {"POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\n\r\n",
        "POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Le", ""}) {
    for (int i = 0; i < 3; ++i) {
      int fd = test::ConnectLoopback(cloud.port());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(test::SendAll(fd, first));
      clients.push_back(fd);
    }
  }
  // A reply that a fault holds back for ten minutes is in flight too.
  ASSERT_TRUE(cloud.InjectFault(R"({"endpoint":"query","delay_ms":600000})"));
  // Runs on its own thread because the post blocks until the stop cuts it off. The outcome is
  // ignored, and the read timeout of 10 s bounds the wait in join().
  std::thread delayed([&] {
    httplib::Client http("127.0.0.1", cloud.port());
    http.set_read_timeout(10, 0);
    (void)http.Post("/MobiVirusCheck", std::string(10, 'x'), "application/octet-stream");
  });
  // Gives the delayed post time to reach the service, so that its reply really is being held back
  // when the stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = test::Clock::now();
  EXPECT_EQ(cloud.Stop(), 0);
  EXPECT_LT(test::SecondsSince(start), 1.0);
  for (int fd : clients) {
    // Each socket must see the connection closed soon after the stop, and the half second only
    // bounds the wait.
    EXPECT_TRUE(test::ReadUntilClosed(fd, 500).closed);
    close(fd);
  }
  // Destroying a thread that was not joined ends the process. The checks since it was started are
  // therefore EXPECTs, since an ASSERT would return before this line.
  delayed.join();
}

TEST(CloudProcess, GeneratedKeysPairALibraryBuildWithTheService) {
  nimbix::test::TempDir dir;
  const std::string keys = dir.File("my.keys");
  std::string out;
  ASSERT_EQ(CloudFixture::RunBinary({"keys", "generate", keys}, &out), 0) << out;
  // Four runs of 64 hex digits, 32 bytes each; the nonce below is one run of 24 digits, 12 bytes.
  EXPECT_TRUE(nimbix::test::IsLowerHexRuns(
      nimbix::test::LineValue(out, "NIMBIX_SERVICE_PUBLIC_KEYS"), 4, 64))
      << out;
  EXPECT_TRUE(
      nimbix::test::IsLowerHexRuns(nimbix::test::LineValue(out, "NIMBIX_KEY_WRAP_NONCE"), 1, 24))
      << out;
  // The same file is handed to the service below, so the refused second run must also have left it
  // intact.
  EXPECT_NE(CloudFixture::RunBinary({"keys", "generate", keys}, &out), 0);  // never overwrites

  CloudFixture cloud;
  CloudFixtureOptions options;
  options.key_file = keys;
  // Starting is the check: the service must accept the key file that its own command wrote.
  ASSERT_TRUE(cloud.Start(options)) << cloud.error();
}

TEST(CloudProcess, AnswersAQueryOverHttpAndLogsIt) {
  CloudFixture cloud;
  CloudFixtureOptions as_a_user_starts_it;
  as_a_user_starts_it.no_key_file_setting = true;  // the build's development keys by default
  ASSERT_TRUE(cloud.Start(as_a_user_starts_it)) << cloud.error();
  ServiceKeys keys;
  std::string error;
  ASSERT_TRUE(LoadServiceKeys(CloudFixture::DevKeyFile(), &keys, &error)) << error;
  const std::string mf(20, '\x5a');
  // The same 20 bytes as mf, written as hex. The verdict is added while the service is already
  // running, so the queries below find it only if the service picks it up without a restart.
  ASSERT_TRUE(cloud.AddVerdict("mf_sha1", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
                               {"level=30", "trojan-name=Trojan.Z"}));

  // One client serves both rounds because it keeps the key assigned in the first: round 0 goes out
  // as a version 6 exchange and round 1 as a version 11 packet under that key.
  test::LibraryClient client(keys);
  httplib::Client http("127.0.0.1", cloud.port());
  for (int round = 0; round < 2; ++round) {
    mi::Request request;
    test::FillHeader(&request);
    auto* part = request.mutable_cloud_query_body()->add_app_infos();
    part->set_id(100 + round);
    part->set_mf_sha1(mf);
    std::string packet, payload;
    // Slot 0 is the client's key slot for queries; token requests use slot 1.
    ASSERT_TRUE(client.Pack(0, test::LibraryClient::Encode(request), &packet));
    httplib::Headers headers = {{"Connection", "Keep-Alive"}, {"Cache-Control", "no-cache"}};
    auto res = http.Post("/MobiVirusCheck", headers, packet, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ASSERT_TRUE(client.Unpack(res->body, &payload));
    mi::Response response;
    ASSERT_TRUE(test::LibraryClient::Decode(payload, &response));
    ASSERT_EQ(response.cloud_query_body().app_infos_size(), 1);
    EXPECT_EQ(response.cloud_query_body().app_infos(0).id(), 100 + round);
    EXPECT_EQ(response.cloud_query_body().app_infos(0).level(), 30);
    EXPECT_EQ(response.cloud_query_body().app_infos(0).trojan_name(), "Trojan.Z");
  }
  // The log is written by another process, so the test waits for the two lines instead of reading
  // at once.
  auto log = cloud.WaitForLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["packet"]["version"], 6);
  EXPECT_EQ(log[1]["packet"]["version"], 11);
  // Ties the rounds together: the key that the first reply assigned is the one the second request
  // names.
  EXPECT_EQ(log[1]["packet"]["key_id"], log[0]["reply"]["assigned_key_id"]);
  EXPECT_EQ(log[1]["remote"], "127.0.0.1");
  EXPECT_EQ(log[1]["seq"], 2);
  // Two requests but one key, because the second round reused it.
  EXPECT_EQ(cloud.Status()["keys"], 1);
  EXPECT_EQ(cloud.ForgetKeys(), 1);
  EXPECT_EQ(cloud.Status()["keys"], 0);

  // A restart forgets the keys too: the next version-11 request is sent back with status 3.
  ASSERT_EQ(cloud.Stop(), 0);
  ASSERT_TRUE(cloud.Start()) << cloud.error();
  mi::Request request;
  test::FillHeader(&request);
  request.mutable_cloud_query_body();
  std::string packet, payload;
  ASSERT_TRUE(client.Pack(0, test::LibraryClient::Encode(request), &packet));
  // Makes sure that the client still packs with its old key. A fresh exchange would succeed and
  // never reach the case under test.
  ASSERT_FALSE(client.last_was_exchange());
  httplib::Client again("127.0.0.1", cloud.port());
  // Uses a new HTTP client because the restarted service may listen on another port.
  auto res = again.Post("/MobiVirusCheck", packet, "application/octet-stream");
  ASSERT_TRUE(res);
  int new_key = 0;
  // Unpack fails as there is no payload to read, but sets new_key, which tells the caller to
  // exchange keys again.
  EXPECT_FALSE(client.Unpack(res->body, &payload, &new_key));
  EXPECT_EQ(new_key, 1);
}

TEST(CloudProcess, AnswersALargeQueryLabelledAsLibcurlLabelsAPlainPost) {
  CloudFixture cloud;
  ASSERT_TRUE(cloud.Start()) << cloud.error();
  ServiceKeys keys;
  std::string error;
  ASSERT_TRUE(LoadServiceKeys(CloudFixture::DevKeyFile(), &keys, &error)) << error;
  test::LibraryClient client(keys);

  // Random digests do not compress, so the packet is well above 8 KiB.
  constexpr int kParts = 600;
  mi::Request request;
  test::FillHeader(&request);
  // A fixed seed gives the same digests, and so about the same packet, on every run.
  std::mt19937 random(7);
  for (int i = 0; i < kParts; ++i) {
    auto* part = request.mutable_cloud_query_body()->add_app_infos();
    part->set_id(i + 1);
    std::string mf(20, '\0');
    for (char& c : mf) c = static_cast<char>(random());
    part->set_mf_sha1(mf);
  }
  std::string packet, payload;
  ASSERT_TRUE(client.Pack(0, test::LibraryClient::Encode(request), &packet));
  // cpp-httplib by default refuses bodies above 8192 bytes that carry the form-urlencoded label,
  // so a smaller packet would pass without testing anything. The digests alone are 600 * 20 =
  // 12000 bytes.
  ASSERT_GT(packet.size(), 8192u);
  httplib::Client http("127.0.0.1", cloud.port());
  auto res = http.Post("/MobiVirusCheck", packet, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(client.Unpack(res->body, &payload));
  mi::Response response;
  ASSERT_TRUE(test::LibraryClient::Decode(payload, &response));
  ASSERT_EQ(response.cloud_query_body().app_infos_size(), kParts);
  // Ids start at 1, so the last part, at index 599, carries id 600. Checking it shows that the
  // answer was not cut short and kept the order.
  EXPECT_EQ(response.cloud_query_body().app_infos(kParts - 1).id(), kParts);
}

TEST(CloudProcess, AFormPostedToTheQueryEndpointIsRefusedAndLogged) {
  CloudFixture cloud;
  ASSERT_TRUE(cloud.Start()) << cloud.error();
  httplib::Client http("127.0.0.1", cloud.port());
  httplib::MultipartFormDataItems form = {{"SuspiciousFileinfo", "packet", "", ""}};
  auto res = http.Post("/MobiVirusCheck", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "the query endpoint takes a plain body\n");
  auto log = cloud.WaitForLog(1);
  ASSERT_EQ(log.size(), 1u);
  // The refused request is still logged under its endpoint, with the name and size of each form
  // part; 6 is the length of "packet".
  EXPECT_EQ(log[0]["endpoint"], "query");
  EXPECT_EQ(log[0]["parts"][0]["name"], "SuspiciousFileinfo");
  EXPECT_EQ(log[0]["parts"][0]["size"], 6);
}

TEST(CloudProcess, TakesTokenRequestsAsMultipartForms) {
  CloudFixture cloud;
  CloudFixtureOptions options;
  // With this chunk size the 2500 bytes announced below split into 1000, 1000 and 500, hence the
  // three chunks expected in the answer.
  options.extra_args = {"--chunk-size", "1000"};
  ASSERT_TRUE(cloud.Start(options)) << cloud.error();
  ServiceKeys keys;
  std::string error;
  ASSERT_TRUE(LoadServiceKeys(CloudFixture::DevKeyFile(), &keys, &error)) << error;
  test::LibraryClient client(keys);
  mi::Request request;
  test::FillHeader(&request);
  auto* entry = request.mutable_token_body()->add_app_infos();
  // Digests travel as raw bytes in the message, 16 for MD5 and 20 for SHA-1, not as hex text.
  entry->set_file_md5(std::string(16, '\x01'));
  entry->set_file_sha1(std::string(20, '\x02'));
  entry->set_file_size(2500);
  std::string packet, payload;
  ASSERT_TRUE(client.Pack(1, test::LibraryClient::Encode(request), &packet));
  httplib::Client http("127.0.0.1", cloud.port());
  httplib::MultipartFormDataItems form = {{"SuspiciousFileinfo", packet, "", ""}};
  auto res = http.Post("/MobiPreVirusDetection.php", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(client.Unpack(res->body, &payload));
  mi::Response response;
  ASSERT_TRUE(test::LibraryClient::Decode(payload, &response));
  ASSERT_EQ(response.token_body().app_infos_size(), 1);
  const auto& answer = response.token_body().app_infos(0);
  EXPECT_TRUE(answer.need_upload());
  EXPECT_EQ(answer.chunk_size(), 1000u);
  EXPECT_EQ(answer.chunk_count(), 3u);
  // Chunks count from 1, and none has been received yet, so the service asks for the first.
  EXPECT_EQ(answer.chunk_index(), 1u);
  EXPECT_EQ(answer.upload_url(), cloud.ChunkUploadUrl());
  auto log = cloud.WaitForLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["parts"][0]["name"], "SuspiciousFileinfo");
  // The logged size equals that of the packed packet, so the form parser neither added to the part
  // nor cut it.
  EXPECT_EQ(log[0]["parts"][0]["size"], packet.size());
  EXPECT_EQ(log[0]["token"][0]["chunk_index"], 1);
}

TEST(CloudProcess, ControlEndpointTakesFaultsOnlyWhenEnabled) {
  CloudFixture cloud;
  ASSERT_TRUE(cloud.Start()) << cloud.error();
  // Text that is not JSON and a field the service does not know must both be refused, so that a
  // misspelt fault is not silently ignored.
  EXPECT_FALSE(cloud.InjectFault("not json"));
  EXPECT_FALSE(cloud.InjectFault(R"({"colour":"red"})"));
  ASSERT_TRUE(cloud.InjectFault(
      R"([{"endpoint":"query","status_nibble":3},{"http_status":500,"count":2}])"));
  // Counts the faults, not how often they will fire: the second has a count of 2, yet the total is
  // 2 and not 3.
  EXPECT_EQ(cloud.Status()["pending_faults"], 2);
  httplib::Client http("127.0.0.1", cloud.port());
  // The first fault is bound to the query endpoint and does not match here; the second names no
  // endpoint and applies. One of its two uses is left, so ClearFaults still has both faults to
  // remove.
  auto res = http.Post("/MobiPreVirusDetection.php", "x", "text/plain");  // uses the count-2 fault
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  ASSERT_TRUE(cloud.ClearFaults());
  EXPECT_EQ(cloud.Status()["pending_faults"], 0);
  ASSERT_EQ(cloud.Stop(), 0);

  CloudFixtureOptions off;
  off.enable_control = false;
  ASSERT_TRUE(cloud.Start(off)) << cloud.error();
  EXPECT_FALSE(cloud.InjectFault(R"({"http_status":500})"));
  httplib::Client restarted("127.0.0.1", cloud.port());
  auto status = restarted.Get("/control/status");
  ASSERT_TRUE(status);
  // With control disabled the path answers like one that does not exist.
  EXPECT_EQ(status->status, 404);
}

TEST(CloudProcess, OnlyLoopbackAddressesCountAsLoopbackForTheControlEndpoint) {
  // The addresses as the server reports its peers: IPv4, IPv6, and IPv4 mapped into IPv6.
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},   {"127.10.20.30", true},
      {"::1", true},         {"::ffff:127.0.0.1", true},
      {"192.0.2.2", false},  {"::ffff:192.0.2.2", false},
      {"fd00::2", false},    {"::", false},
      {"", false},           {"0.0.0.0", false},
      {"1127.0.0.1", false}, {"::ffff:10.127.0.1", false},
      {"fe80::1", false},    {"::ffff:0:127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

TEST(CloudProcess, SettingsComeFromAConfigFileAndBoundTheRequestSize) {
  // The service may answer a refused body before the client has finished sending it; the
  // client's next write must then fail, not end this test process.
  signal(SIGPIPE, SIG_IGN);
  CloudFixture cloud;
  nimbix::test::TempDir dir;
  std::string config =
      dir.Write("cloud.ini", "# settings\nenable-control = true\nmax-request-bytes = 2048\n");
  CloudFixtureOptions options;
  // Keeps the fixture from enabling control itself, so that a Status() that works can only be due
  // to the config file.
  options.enable_control = false;
  options.extra_args = {"--config", config};
  ASSERT_TRUE(cloud.Start(options)) << cloud.error();
  EXPECT_TRUE(cloud.Status().is_object());  // enabled by the file
  httplib::Client http("127.0.0.1", cloud.port());
  // 4096 bytes with a declared length, twice the limit of 2048 from the file, so the service can
  // refuse by the header alone.
  auto res = http.Post("/MobiVirusCheck", std::string(4096, 'x'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);

  // A chunked body declares no length that the limit could be checked against; it is refused
  // before it is read, plain or as a form.
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"SuspiciousFileinfo\"\r\n\r\n" +
      std::string(8192, 'x') + "\r\n--b--\r\n";
  struct Case {
    const char* path;
    const char* content_type;
    std::string body;
  } cases[] = {
      {"/MobiVirusCheck", "application/octet-stream", std::string(8192, 'x')},
      {"/MobiPreVirusDetection.php", "multipart/form-data; boundary=b", form},
  };
  for (const Case& c : cases) {
    httplib::Client chunked("127.0.0.1", cloud.port());
    // A post from a content provider without a length goes out with chunked transfer encoding,
    // which is the case wanted here.
    auto r = chunked.Post(
        c.path,
        [&](size_t offset, httplib::DataSink& sink) {
          // Hands over at most 1024 bytes per call. For the plain body that is eight calls, and
          // the ninth finds the offset at the end and finishes the body.
          if (offset < c.body.size()) {
            sink.write(c.body.data() + offset, std::min<size_t>(1024, c.body.size() - offset));
          } else {
            sink.done();
          }
          return true;
        },
        c.content_type);
    // The answer may be lost when the service closes while the client is still sending; what
    // must never happen is that the body is read and served.
    if (r) {
      EXPECT_EQ(r->status, 411) << c.path;
    }
  }
  // A request whose form had been read would have its parts in the log, so this holds even when
  // the client lost the answer.
  for (const auto& line : cloud.ReadLog()) EXPECT_FALSE(line.contains("parts")) << line.dump();

  // A post that declares no length at all would be read until the client closes; it is answered
  // at once instead.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A raw socket, so that the request can carry a body while declaring neither a length nor
  // chunked encoding.
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(cloud.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // If the service waited for more body, recv would give up after 5 s and the check below would
  // fail, instead of the test hanging.
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string head =
      "POST /control/status HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(100, 'x');
  ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char answer[64] = {};
  ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
  close(fd);
  // recv gives 0 for a closed connection and -1 for an error or time-out. Both become an empty
  // string here, which fails the comparison without a negative length. The 12 characters compared
  // are the protocol, a space and the status code.
  EXPECT_EQ(std::string(answer, n > 0 ? static_cast<size_t>(n) : 0).substr(0, 12), "HTTP/1.1 411");
}

}  // namespace
}  // namespace nimbix::cloud
