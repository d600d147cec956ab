// The nimbix tool run as a user would run it: on the signed fixtures, on bad files, and with
// bad arguments (exit status, output, one error line per failing file).
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "apk_test_util.h"
#include "support/program_run.h"

namespace nimbix {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs nimbix with the arguments (already quoted for the shell), collecting both streams. A run
// that has not ended after 20 seconds is killed (status 124 or 137).
#if defined(_WIN32)
// There the words run nimbix.exe directly; a word "<FILE" gives its standard input. Its text
// lines end in CRLF there and are read back with LF; "-o -" output is bytes and stays as is.
ToolRun Nimbix(const test::TempDir&, const std::string& args) {
  std::vector<std::string> words = test::ShellWords(args);
  std::string input;
  for (auto it = words.begin(); it != words.end();) {
    if (it->rfind("<", 0) == 0) {
      input = test::ReadFileBytes(it->substr(1));
      it = words.erase(it);
    } else {
      *it = test::WinePath(*it);
      ++it;
    }
  }
  bool bytes_out = false;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    bytes_out |= words[i] == "-o" && words[i + 1] == "-";
  test::ProgramRun run = test::RunProgram(NIMBIX_CLI_PATH, words, input, 20000);
  return {run.status, bytes_out ? run.out : test::WithLfLines(run.out), test::WithLfLines(run.err)};
}
#else
ToolRun Nimbix(const test::TempDir& dir, const std::string& args) {
  ToolRun r;
  std::string err_file = dir.File("stderr.txt");
  std::string command =
      std::string("timeout -k 5 20 '") + NIMBIX_CLI_PATH + "' " + args + " 2>'" + err_file + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    r.out.append(buffer.data(), n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = test::ReadFileBytes(err_file);
  return r;
}
#endif

// A file name as the tool's messages show it: it escapes a backslash as "\\\\", and Windows
// paths are full of them.
std::string Shown(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
}

TEST(CliTest, ApkInfoPrintsEveryFixturesValues) {
  test::TempDir dir;
  std::string args = "apk-info";
  std::vector<test::Fixture> fixtures = test::LoadFixtures();
  for (const auto& f : fixtures) args += " " + Quoted(test::FixturePath(f.file));
  for (const char* mode : {"", " --memory"}) {
    SCOPED_TRACE(mode);
    ToolRun r = Nimbix(dir, args + mode);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& f : fixtures) {
      EXPECT_NE(r.out.find("mf-sha1:     " + f.mfsha1_hex), std::string::npos) << f.file;
      for (const auto& md5 : f.md5_hex) EXPECT_NE(r.out.find(md5), std::string::npos) << f.file;
    }
  }
}

TEST(CliTest, ApkInfoNamesEachFailingFile) {
  test::TempDir dir;
  std::string good = test::FixturePath("jarsigner_rsa.apk");
  std::string text = dir.Write("notes.txt", "plain text, not an archive");
  std::string empty = dir.Write("empty.apk", "");
  std::string bytes = test::ReadFileBytes(good);
  // A signed APK whose MANIFEST.MF has a wrong CRC.
  test::ZipEntrySpec manifest{"META-INF/MANIFEST.MF", "SHA1-Digest: x\r\n",
                              test::ZipEntrySpec::Method::kStored};
  manifest.wrong_crc = true;
  std::string damaged = dir.Write(
      "damaged.apk", test::ZipBuilder().Add("AndroidManifest.xml", "m").Add(manifest).Build());
  std::string missing = dir.File("missing.apk");

  ToolRun r =
      Nimbix(dir, "apk-info " + Quoted(good) + " " + Quoted(missing) + " " + Quoted(text) + " " +
                      Quoted(empty) + " " + Quoted(damaged) + " " + Quoted(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("mf-sha1:"), std::string::npos);  // the good file is still reported
  const std::pair<std::string, std::string> lines[] = {
      {missing, "not found"},   {text, "not a zip archive"}, {empty, "empty file"},
      {damaged, "damaged APK"}, {dir.path(), "is a folder"},
  };
  for (const auto& [file, what] : lines) {
    EXPECT_NE(r.err.find("nimbix apk-info: " + Shown(file) + ": " + what), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5);

  ToolRun json = Nimbix(dir, "apk-info --json " + Quoted(good) + " " + Quoted(missing));
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"ok\": true"), std::string::npos);
  EXPECT_NE(json.out.find("\"error\": \"not found\""), std::string::npos);
  EXPECT_NE(json.out.find("\"mf_sha1\": \""), std::string::npos);
}

// The conventions every subcommand shares: "-" reads the file list from standard input, and
// --format table|json|csv, with failing files named the same way on stderr in every format.
TEST(CliTest, ApkInfoReadsNamesFromStandardInputInEveryFormat) {
  test::TempDir dir;
  const std::string good = test::FixturePath("jarsigner_rsa.apk");
  const std::string missing = dir.File("missing.apk");
  const std::string list = dir.Write("list.txt", good + "\n" + missing + "\n");
  std::string mf;
  for (const auto& f : test::LoadFixtures()) {
    if (f.file == "jarsigner_rsa.apk") mf = f.mfsha1_hex;
  }
  ASSERT_EQ(mf.size(), 40u);
  for (const char* format : {"table", "json", "csv"}) {
    SCOPED_TRACE(format);
    ToolRun r = Nimbix(dir, std::string("apk-info --format ") + format + " - <" + Quoted(list));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nimbix apk-info: " + Shown(missing) + ": not found\n");
    EXPECT_NE(r.out.find(mf), std::string::npos) << r.out;
    if (std::string(format) == "csv") {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "file,ok,mf_sha1,fingerprint,error");
      EXPECT_NE(r.out.find(missing + ",false,,,not found\n"), std::string::npos) << r.out;
    }
  }
}

// A single-file subcommand reads its one name from standard input for "-".
TEST(CliTest, ManifestTakesItsNameFromStandardInput) {
  test::TempDir dir;
  const std::string apk = test::FixturePath("jarsigner_rsa.apk");
  ToolRun direct = Nimbix(dir, "manifest " + Quoted(apk) + " -o -");
  ASSERT_EQ(direct.status, 0) << direct.err;
  ToolRun piped = Nimbix(dir, "manifest - -o - <" + Quoted(dir.Write("one.txt", apk + "\n")));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, direct.out);
  ToolRun two = Nimbix(dir, "manifest - -o - <" + Quoted(dir.Write("two.txt", apk + "\n" + apk)));
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err, "nimbix manifest: standard input must hold exactly one file name, not 2\n");
}

// A name that is not UTF-8 cannot reach the path entry points; the tool reads the file and
// hands the library its bytes, and the terminal sees the name escaped.
TEST(CliTest, NamesThatAreNotUtf8AreReadFromMemoryAndShownEscaped) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows file names are UTF-16: a name that is not UTF-8 cannot be made there";
#else
  test::TempDir dir;
  const std::string odd =
      dir.Write("odd\xff\x1b[31m.apk", test::ReadFileBytes(test::FixturePath("jarsigner_rsa.apk")));
  ToolRun r = Nimbix(dir, "apk-info " + Quoted(odd));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("odd\\xff\\x1b[31m.apk\n  mf-sha1:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  ToolRun m = Nimbix(dir, "manifest " + Quoted(odd) + " -o " + Quoted(dir.File("m.xml")));
  EXPECT_EQ(m.status, 0) << m.err;
  ToolRun gone = Nimbix(dir, "apk-info " + Quoted(dir.File("gone\x1b.apk")));
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("gone\\x1b.apk: not found"), std::string::npos) << gone.err;
#endif
}

TEST(CliTest, ApkInfoRefusesWhatIsNotARegularFileAtOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no FIFOs in its file system";
#else
  test::TempDir dir;
  std::string fifo = dir.File("pipe.apk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* mode : {"", " --memory"}) {
    SCOPED_TRACE(mode);
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = Nimbix(dir, "apk-info" + std::string(mode) + " " + Quoted(fifo));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nimbix apk-info: " + fifo + ": not a regular file"), std::string::npos)
        << r.err;
  }
  ToolRun manifest = Nimbix(dir, "manifest " + Quoted(fifo) + " -o " + Quoted(dir.File("out")));
  EXPECT_EQ(manifest.status, 1);
  EXPECT_NE(manifest.err.find("not a regular file"), std::string::npos) << manifest.err;
#endif
}

TEST(CliTest, ManifestWritesTheRawEntry) {
  test::TempDir dir;
  std::string content = test::SamplePayload()[0].data;
  std::string apk = dir.Write(
      "app.apk",
      test::ZipBuilder().Add("classes.dex", "dex").Add("AndroidManifest.xml", content).Build());
  std::string out = dir.File("AndroidManifest.bin");
  ToolRun r = Nimbix(dir, "manifest " + Quoted(apk) + " -o " + Quoted(out));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::ReadFileBytes(out), content);
  ToolRun mem = Nimbix(dir, "manifest --memory " + Quoted(apk) + " -o -");
  EXPECT_EQ(mem.status, 0);
  EXPECT_EQ(mem.out, content);

  std::string no_manifest =
      dir.Write("lib.apk", test::ZipBuilder().Add("res/AndroidManifest.xml", content).Build());
  ToolRun missing = Nimbix(dir, "manifest " + Quoted(no_manifest) + " -o " + Quoted(out + "2"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(
      missing.err.find("nimbix manifest: " + Shown(no_manifest) + ": no readable AndroidManifest"),
      std::string::npos)
      << missing.err;
}

TEST(CliTest, HelpAndUsageErrors) {
  test::TempDir dir;
  ToolRun help = Nimbix(dir, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("apk-info"), std::string::npos);
  EXPECT_NE(help.out.find("manifest"), std::string::npos);
  for (const char* sub : {"apk-info --help", "manifest --help"}) {
    ToolRun r = Nimbix(dir, sub);
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << sub;
  }
  // Defaults are shown in the help.
  ToolRun query = Nimbix(dir, "query --help");
  EXPECT_NE(query.out.find("10000"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find("table"), std::string::npos) << query.out;
  ToolRun upload = Nimbix(dir, "upload --help");
  EXPECT_NE(upload.out.find("private temporary folder"), std::string::npos) << upload.out;
  const char* bad[] = {"",           "apk-info",           "manifest x.apk",
                       "frobnicate", "apk-info --bogus x", "apk-info --format xml x",
                       "query",      "query --sha1 abc",   "upload --format yaml x"};
  for (const char* args : bad) {
    ToolRun r = Nimbix(dir, args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_FALSE(r.err.empty()) << args;
  }
}

}  // namespace
}  // namespace nimbix
