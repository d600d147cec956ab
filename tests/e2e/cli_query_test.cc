// nimbix query as a user runs it: the tool, libNimbix.so and the network library beside it,
// against a real nimbix-cloud.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "fault_matrix.h"
#include "support/apk_builder.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace nimbix::e2e {
namespace {

// What one run of the tool left behind. A status of -1 cannot be mistaken for an exit code on
// POSIX, where those run from 0 to 255; it stays for a run that did not exit normally.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// A path as the tool gets it on its command line: on Windows in Wine's drive form, so that it
// is no "/option" there.
std::string ArgPath(const std::string& path) {
#if defined(_WIN32)
  return test::WinePath(path);
#else
  return path;
#endif
}

// An ELF file for the tool to classify: the network library of this build, or on Windows the
// native service the tests run against.
std::string ElfSample() {
#if defined(_WIN32)
  return test::CloudFixture::BinaryPath();
#else
  return NIMBIX_NETLIB_PATH;
#endif
}

#if !defined(_WIN32)
// Makes one shell word of s, because the POSIX runs go through std::system. Inside single quotes
// only the quote itself is special, so each one closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
#endif

// One service serves the whole suite, so its verdicts and its request log outlive each test; tests
// therefore look at the last log line, not at the number of lines. The temporary folder belongs to
// the fixture object, which gtest builds anew for each test. CliQueryFaultTest is a suite of its
// own and starts its own service through the same static pointer.
class CliQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new test::CloudFixture();
    ASSERT_TRUE(cloud_->Start()) << cloud_->error();
    // The verdict most tests look for. Its description holds a comma so that the CSV test meets a
    // field that has to be quoted.
    ASSERT_TRUE(cloud_->AddVerdict("mf_sha1", FixtureMfSha1("apksigner_rsa_v1.apk"),
                                   {"level=30", "trojan-name=Apk.Thirty", "soft-class=virus",
                                    "desc=a description, with a comma"}));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  // A test that stops at a failed ASSERT may leave faults queued in the shared service; without
  // this they would hit the next test's exchange.
  void SetUp() override { ASSERT_TRUE(cloud_->ClearFaults()); }

  // Runs nimbix with the arguments (and standard input from a file when given).
  ToolRun Nimbix(const std::vector<std::string>& args, const std::string& input = "") {
#if defined(_WIN32)
    // nimbix.exe directly; its text-mode CRLF line ends are read back as LF.
    std::vector<std::string> words;
    for (const std::string& a : args) words.push_back(ArgPath(a));
    test::ProgramRun program = test::RunProgram(NIMBIX_CLI_PATH, words, input);
    return {program.status, test::WithLfLines(program.out), test::WithLfLines(program.err)};
#else
    // The shell sends both outputs to files in dir_. Each call overwrites the files of the one
    // before, so their bytes are copied into the ToolRun before it is returned.
    std::string command = Quote(NIMBIX_CLI_PATH);
    for (const std::string& a : args) command += " " + Quote(a);
    // With empty input the tool inherits the standard input of the test program, so a test that
    // passes "-" has to give some text here.
    if (!input.empty()) command += " < " + Quote(dir_.Write("stdin.txt", input));
    command += " > " + Quote(dir_.File("out.txt")) + " 2> " + Quote(dir_.File("err.txt"));
    ToolRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit code of 1 arrives as
    // 256. WEXITSTATUS has a meaning only when WIFEXITED holds.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = test::ReadFileBytes(dir_.File("out.txt"));
    run.err = test::ReadFileBytes(dir_.File("err.txt"));
    return run;
#endif
  }

  // The order is part of the contract: the tests find the APK, the ELF file and the text file by
  // their position in the output rows and in the request.
  std::vector<std::string> Files() {
    return {FixtureApk("apksigner_rsa_v1.apk"), ElfSample(), dir_.Write("notes.txt", "just text")};
  }

  static test::CloudFixture* cloud_;
  test::TempDir dir_;
};

test::CloudFixture* CliQueryTest::cloud_ = nullptr;

TEST_F(CliQueryTest, PrintsOneVerdictRowPerFile) {
  std::vector<std::string> args = {"query", "--server", cloud_->QueryUrl()};
  for (const auto& f : Files()) args.push_back(f);
  ToolRun run = Nimbix(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines;
  // Splits at line feeds. Text after the last line feed would be dropped, so the count below also
  // requires the last row to be terminated.
  for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(run.out.substr(at, nl - at));
  }
  // The header and one row for each of the three files.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].rfind("FILE", 0), 0u);
  EXPECT_NE(lines[1].find("Apk.Thirty"), std::string::npos);
  // The spaces tie the match to a table cell, so that digits inside a path do not count.
  EXPECT_NE(lines[1].find(" 30 "), std::string::npos);
  const std::string elf = ElfSample();
  // Compares by the last path component. Without a slash find_last_of gives npos, and npos + 1
  // wraps to 0, which keeps the whole name.
  EXPECT_NE(lines[2].find(elf.substr(elf.find_last_of('/') + 1)), std::string::npos);
  EXPECT_NE(lines[3].find("notes.txt"), std::string::npos);

  // One query: an APK part with its digests, an ELF part with its SHA-1, a Telo part.
  auto log = cloud_->ReadLog();
  // The log also holds the requests of earlier tests; the newest line is the one this run caused.
  ASSERT_FALSE(log.empty());
  const auto body = QueryBody(log.back());
  ASSERT_EQ(body["app_infos"].size(), 2u);
  EXPECT_EQ(body["app_infos"][0]["file_type"], "apk");
  EXPECT_EQ(body["app_infos"][0]["mf_sha1"], FixtureMfSha1("apksigner_rsa_v1.apk"));
  EXPECT_EQ(body["app_infos"][1]["file_type"], "elf");
  // A SHA-1 is 20 bytes, so 40 hex digits.
  EXPECT_EQ(body["app_infos"][1]["file_sha1"].get<std::string>().size(), 40u);
  ASSERT_EQ(body["vesk_infos"].size(), 1u);
  // The nine bytes of "just text", the content Files() writes to notes.txt.
  EXPECT_EQ(body["vesk_infos"][0]["file_size"], 9);
}

TEST_F(CliQueryTest, JsonAndCsvFormatsAndPathsFromStandardInput) {
  std::string list;
  for (const auto& f : Files()) list += f + "\n";
  ToolRun json = Nimbix({"query", "--server", cloud_->QueryUrl(), "--format", "json", "-"}, list);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto rows = nlohmann::json::parse(json.out);
  ASSERT_EQ(rows.size(), 3u);
  // These paths reach the tool inside its standard input and not as arguments, so ArgPath did not
  // change them; the CSV run below passes its path as an argument and expects the ArgPath form.
  EXPECT_EQ(rows[0]["file"], FixtureApk("apksigner_rsa_v1.apk"));
  EXPECT_EQ(rows[0]["level"], 30);
  EXPECT_EQ(rows[0]["malware_name"], "Apk.Thirty");
  EXPECT_EQ(rows[0]["software_class"], "virus");
  // No verdict is stored for the text file, and its level still is a number, unlike the null of a
  // row that went unanswered.
  EXPECT_EQ(rows[2]["level"], 0);

  ToolRun csv = Nimbix({"query", "--server", cloud_->QueryUrl(), "--format", "csv",
                        FixtureApk("apksigner_rsa_v1.apk")});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // Compares the whole output, so a new, renamed or moved column has to be changed here too. The
  // row has the header's twelve fields: the empty ones are ext_info, telo_level, telo_score and
  // the error at the end.
  EXPECT_EQ(csv.out,
            "file,level,sub_level,malware_name,software_class,description,ext_info,upload_flag,"
            "telo_level,telo_score,status,error\n" +
                ArgPath(FixtureApk("apksigner_rsa_v1.apk")) +
                ",30,0,Apk.Thirty,virus,\"a description, with a comma\",,no,,,answered,\n");
}

TEST_F(CliQueryTest, FailuresSayWhatWentWrongInOneLine) {
  const std::string apk = FixtureApk("apksigner_rsa_v1.apk");
  struct Case {
    const char* name;
    const char* fault;  // null: none
    std::vector<std::string> args;
    const char* expected;
  };
  // The first and the last case need no fault, since the address or the library path fails by
  // itself. In the timeout case the reply is held back for 3000 ms against a limit of 300 ms, so
  // the limit is sure to end the wait.
  const std::vector<Case> cases = {
      {"unreachable",
       nullptr,
       {"--server", "http://127.0.0.1:1/MobiVirusCheck"},
       "service unreachable at http://127.0.0.1:1/MobiVirusCheck (libcurl: "},
      {"http status", R"([{"http_status":503,"count":2}])", {}, "answered with HTTP status 503"},
      {"timeout", R"([{"delay_ms":3000,"count":2}])", {"--timeout", "300"}, "ms (libcurl: "},
      {"refused", R"([{"garbage_bytes":40,"count":2}])", {}, "refused"},
      {"no network library", nullptr, {"--netlib", "/nonexistent/libnet.so"}, "network library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr) {
      ASSERT_TRUE(cloud_->InjectFault(c.fault));
    }
    std::vector<std::string> args = {"query"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Only the unreachable case brings its own address; the others get the running service.
    if (std::find(args.begin(), args.end(), "--server") == args.end()) {
      args.push_back("--server");
      args.push_back(cloud_->QueryUrl());
    }
    args.push_back(apk);
    ToolRun run = Nimbix(args);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    // Exactly one line feed: neither a silent failure nor a message spread over several lines
    // passes.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    // SetUp runs once per test, not once per case, so a fault left over here would reach the next
    // case.
    ASSERT_TRUE(cloud_->ClearFaults());
  }
}

TEST_F(CliQueryTest, AMissingFileIsReportedAndTheRestIsQueried) {
  ToolRun run = Nimbix({"query", "--server", cloud_->QueryUrl(), dir_.File("gone.apk"),
                        FixtureApk("apksigner_rsa_v1.apk")});
  // The missing file alone makes the status 1, although the other file's row is printed as usual.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("gone.apk"), std::string::npos);
  EXPECT_NE(run.out.find("Apk.Thirty"), std::string::npos);
}

// A reply with a nonzero error_code, with and without verdicts: the tool exits 1 naming the
// code, and rows the reply did not carry are marked unanswered in every format, never level 0.
TEST_F(CliQueryTest, ServiceErrorsAndUnansweredRowsAreNeverShownAsClean) {
  const std::string apk = FixtureApk("apksigner_rsa_v1.apk");
  const std::string text = dir_.Write("plain.txt", "plain");
  struct Case {
    const char* fault;
    const char* format;
    std::vector<std::string> expected;  // texts the output holds
    bool answered;                      // whether the reply carries verdicts
  };
  // The first case shows that an error code does not suppress verdicts that came with it. In the
  // CSV case ten commas separate the file name from the status: the nine fields from level to
  // telo_score are all empty.
  const std::vector<Case> cases = {
      {R"([{"endpoint":"query","error_code":7,"count":2}])", "json", {"\"level\": 30"}, true},
      {R"([{"endpoint":"query","error_code":7,"no_body":true,"count":2}])",
       "json",
       {"\"status\": \"unanswered\"", "\"level\": null"},
       false},
      {R"([{"endpoint":"query","error_code":7,"no_body":true,"count":2}])",
       "csv",
       {",,,,,,,,,,unanswered,\n"},
       false},
      {R"([{"endpoint":"query","error_code":7,"no_body":true,"count":2}])",
       "table",
       {"unanswered"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.format);
    ASSERT_TRUE(cloud_->InjectFault(c.fault));
    ToolRun run =
        Nimbix({"query", "--server", cloud_->QueryUrl(), "--format", c.format, apk, text});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("reported error code 7"), std::string::npos) << run.err;
    for (const std::string& e : c.expected)
      EXPECT_NE(run.out.find(e), std::string::npos) << run.out;
    // One pattern for each format: the JSON member, the CSV pair of level and sub_level, and the
    // table cell. The case with verdicts is left out, because there the text file may rightly have
    // level 0.
    if (!c.answered) {
      EXPECT_EQ(run.out.find("\"level\": 0"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(",0,0,"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(" 0 "), std::string::npos) << run.out;
    }
    ASSERT_TRUE(cloud_->ClearFaults());
  }
}

// Any file is looked up by its SHA-1, and digests are looked up without a file; every verdict
// field the service sent is shown, and the table escapes control characters the JSON keeps.
TEST_F(CliQueryTest, LooksUpAnyFileAndDigestsAndShowsEveryField) {
  const std::string content = "any content at all\n";
  const std::string plain = dir_.Write("data.bin", content);
  const std::string sha1 = test::Sha1Hex(content);
  // The level and the engine level differ on purpose, 40 against 44, so that the rows show which
  // of them wins.
  ASSERT_TRUE(cloud_->AddVerdict("file_sha1", sha1,
                                 {"level=40", "trojan-name=Evil\x1b[2Jname", "ext-info=more\ninfo",
                                  "engine-level=44", "engine-score=87"}));
  // A made-up digest of the right length; no file with this manifest digest is needed.
  const std::string mf = std::string(40, 'a');
  ASSERT_TRUE(cloud_->AddVerdict("mf_sha1", mf,
                                 {"level=20", "trojan-name=ByMf", "upload-flag=1", "desc=d"}));

  ToolRun json = Nimbix({"query", "--server", cloud_->QueryUrl(), "--format", "json", plain,
                         "--sha1", sha1, "--mf-sha1", mf});
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  const auto rows = nlohmann::json::parse(json.out);
  ASSERT_EQ(rows.size(), 3u);
  // The file and the bare SHA-1 name the same content, so both rows must carry the same verdict.
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["status"], "answered");
    EXPECT_EQ(rows[i]["level"], 44);  // the Telo verdict's level
    EXPECT_EQ(rows[i]["malware_name"], "Evil\x1b[2Jname");
    EXPECT_EQ(rows[i]["ext_info"], "more\ninfo");
    EXPECT_EQ(rows[i]["telo_level"], 44);
    EXPECT_EQ(rows[i]["telo_score"], 87);
  }
  // A row without a file is labelled with the kind of digest and its value.
  EXPECT_EQ(rows[1]["file"], "sha1:" + sha1);
  EXPECT_EQ(rows[2]["file"], "mf-sha1:" + mf);
  EXPECT_EQ(rows[2]["level"], 20);
  EXPECT_EQ(rows[2]["malware_name"], "ByMf");
  EXPECT_EQ(rows[2]["upload_flag"], true);

  auto log = cloud_->ReadLog();
  ASSERT_FALSE(log.empty());
  const auto body = QueryBody(log.back());
  // The same SHA-1 is sent twice, once per input: equal inputs are not merged, which keeps one row
  // for each. The manifest digest travels in app_infos instead.
  ASSERT_EQ(body["vesk_infos"].size(), 2u);
  EXPECT_EQ(body["vesk_infos"][0]["file_sha1"], sha1);
  EXPECT_EQ(body["vesk_infos"][1]["file_sha1"], sha1);
  EXPECT_EQ(body["app_infos"][0]["mf_sha1"], mf);

  ToolRun table = Nimbix({"query", "--server", cloud_->QueryUrl(), plain});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Evil\\x1b[2Jname"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("more\\ninfo"), std::string::npos) << table.out;
  // The header and one row. The line feed inside ext_info would make it three if it were printed
  // raw.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2) << table.out;

  // A malformed digest and a query without inputs exit 2, which sets wrong usage apart from the 1
  // of a query that failed.
  ToolRun bad = Nimbix({"query", "--server", cloud_->QueryUrl(), "--sha1", "xyz"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  ToolRun none = Nimbix({"query", "--server", cloud_->QueryUrl()});
  EXPECT_EQ(none.status, 2) << none.err;
}

// SIGINT while the query waits for its reply cancels it and exits 130 at once.
TEST_F(CliQueryTest, InterruptCancelsTheQuery) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "a Windows test program cannot send its child SIGINT; tests/cross interrupts nimbix.exe "
         "under Wine from the build machine";
#else
  ASSERT_TRUE(cloud_->InjectFault(R"([{"endpoint":"query","delay_ms":6000,"count":2}])"));
  // timeout sends SIGINT after one second, while the reply is still held back. With
  // --preserve-status it passes on the tool's own exit status in place of its usual 124.
  const std::string command = "timeout --preserve-status -s INT 1 " + Quote(NIMBIX_CLI_PATH) +
                              " query --server " + Quote(cloud_->QueryUrl()) + " " +
                              Quote(FixtureApk("apksigner_rsa_v1.apk")) + " >" +
                              Quote(dir_.File("out.txt")) + " 2>" + Quote(dir_.File("err.txt"));
  const auto start = std::chrono::steady_clock::now();
  const int raw = std::system(command.c_str());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 130) << test::ReadFileBytes(dir_.File("err.txt"));
  // The reply is delayed by 6 seconds, so a run that waited for it would fail here; an interrupted
  // one takes little more than 1. The count is in whole seconds, rounded down.
  EXPECT_LT(seconds, 4);
  EXPECT_EQ(test::ReadFileBytes(dir_.File("err.txt")), "nimbix query: interrupted\n");
  EXPECT_EQ(test::ReadFileBytes(dir_.File("out.txt")), "");
#endif
}

// The fault matrix's query cells: the tool exits 0 only when the service answered every input
// without an error code, prints rows only for a reply whose verdicts it read, and names the
// failure in one line. A fresh process always starts on a fresh key, so only the first
// exchange (the key exchange) is met here; later exchanges are the library matrix's.
class CliQueryFaultTest : public CliQueryTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(CliQueryFaultTest, ExitStatusAndOutput) {
  const Cell& c = GetParam();
  // A new process has seen no reply yet, so the error code held before the query is 0.
  const QueryOutcome expected = QueryExpected(c, 0);
  // An answer alone is not enough: ServiceErrorCode expects {true, 9}, so its row is printed at
  // level 30 and the exit status is still 1.
  const bool clean = expected.answered && expected.error_code == 0;
  const auto args = [&](bool faulted) {
    std::vector<std::string> a = {"query", "--format", "json", "--server", cloud_->QueryUrl()};
    // Only this kind of cell gets the short limit, 300 ms against a delay of 1000. A cell that
    // kills the service must keep the longer one, or the time limit could end the exchange before
    // the kill does.
    if (faulted && c.fault.hold == Hold::kPastTheLimit) {
      a.push_back("--timeout");
      a.push_back("300");
    }
    a.push_back(FixtureApk("apksigner_rsa_v1.apk"));
    return a;
  };
  const std::vector<std::string> faulted = args(true);
  ToolRun run;
  // The result comes back through the captured run, as RunFaulted returns nothing; it joins its
  // thread first, so run is complete afterwards. If it gives up early, run keeps status -1 and the
  // next check fails. With 10000 ms, a killed exchange has to end within 5000.
  RunFaulted(
      cloud_, c, 10000, [&] { run = Nimbix(faulted); },
      [&] { ASSERT_TRUE(cloud_->Start()) << cloud_->error(); });
  EXPECT_EQ(run.status, clean ? 0 : 1) << run.out << run.err;
  if (expected.answered) {
    // Parsing without exceptions turns malformed output into a value that is no array, so the next
    // check fails and shows the text.
    const auto rows = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << run.out;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "answered");
    EXPECT_EQ(rows[0]["level"], 30);
  } else {
    EXPECT_EQ(run.out, "");
  }
  if (clean) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("nimbix query: ", 0), 0u) << run.err;
  }
  if (expected.error_code != 0) {
    EXPECT_NE(run.err.find("reported error code 9"), std::string::npos) << run.err;
  }

  // The fault must leave no lasting harm: a new process with the normal time limit gets its
  // answer, also from a service restarted after a kill.
  ASSERT_TRUE(cloud_->ClearFaults());
  const ToolRun again = Nimbix(args(false));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// One operation and one phase give one test for each entry of kFaults, named like
// Query_First_Http404. A fault added to that table is tested here without further changes.
INSTANTIATE_TEST_SUITE_P(Matrix, CliQueryFaultTest,
                         ::testing::ValuesIn(Cells({Op::kQuery}, {Phase::kFirst})), CellName);

// Names that are not UTF-8 go to the library as the files' bytes (memory items); the table shows
// them escaped, and a control character in a name never reaches the terminal.
TEST_F(CliQueryTest, NamesThatAreNotUtf8AreQueriedFromMemory) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows file names are UTF-16: a name that is not UTF-8 cannot be made there";
#else
  // The bytes 0xff and 0xfe never occur in UTF-8. The third name is valid UTF-8 but holds an
  // escape character, so it covers the other half of the escaping.
  const std::string apk =
      dir_.Write("odd\xff.apk", test::ReadFileBytes(FixtureApk("apksigner_rsa_v1.apk")));
  const std::string elf = dir_.Write("elf\xfe", test::ReadFileBytes(NIMBIX_NETLIB_PATH));
  const std::string text = dir_.Write("t\x1b[1m.txt", "text");
  ToolRun run = Nimbix({"query", "--server", cloud_->QueryUrl(), apk, elf, text});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  const size_t row = run.out.find("odd\\xff.apk ");
  ASSERT_NE(row, std::string::npos) << run.out;
  // Cuts out this file's row, so that the status and level checked next cannot come from another
  // one.
  const std::string line = run.out.substr(row, run.out.find('\n', row) - row);
  EXPECT_NE(line.find(" answered  30 "), std::string::npos) << line;
  EXPECT_NE(run.out.find("elf\\xfe"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("t\\x1b[1m.txt"), std::string::npos) << run.out;
  const auto body = QueryBody(cloud_->ReadLog().back());
  // The digests equal those of the original files, which shows that the content was read in full
  // under the odd names.
  ASSERT_EQ(body["app_infos"].size(), 2u);
  EXPECT_EQ(body["app_infos"][0]["mf_sha1"], FixtureMfSha1("apksigner_rsa_v1.apk"));
  EXPECT_EQ(body["app_infos"][1]["file_sha1"],
            test::Sha1Hex(test::ReadFileBytes(NIMBIX_NETLIB_PATH)));
#endif
}

}  // namespace
}  // namespace nimbix::e2e
