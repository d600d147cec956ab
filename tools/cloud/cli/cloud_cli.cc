/*
 * Turns a command line into one run of the service or of one of its data commands, and the outcome
 * into an exit status. RunCloudCli binds every option to a single Options object, lets CLI11 fill
 * it from the arguments and an optional config file that StrictConfig checks first, then hands it
 * to one Run function. The verdict commands validate their input before they open the database.
 * Serving loads the keys, opens the stores, blocks the stop signals and only then builds the
 * server, whose Run holds the main thread until a signal thread stops it.
 */
#include "cli/cloud_cli.h"

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "handlers/cloud_service.h"
#include "http/http_server.h"
#include "keys/service_keys.h"
#include "log/request_log.h"
#include "nimbix/version.h"
#include "store/cloud_database.h"
#include "store/verdict_csv.h"

#ifndef NIMBIX_CLOUD_DEV_KEY_FILE_FROM_BINARY
#define NIMBIX_CLOUD_DEV_KEY_FILE_FROM_BINARY ""
#endif

namespace nimbix::cloud {

// The path is relative to the folder of the running binary; DefaultKeyFile joins the two.
const char* DevKeyFileFromBinary() {
  return NIMBIX_CLOUD_DEV_KEY_FILE_FROM_BINARY;
}

namespace {

// Exit codes of every command.
constexpr int kExitOk = 0;
// A failure is a command that was understood but could not be carried out. Bad arguments, an
// unusable digest or a malformed CSV file count as usage errors instead.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// 128 plus the number of SIGINT, 2, as shells report a process ended by that signal.
constexpr int kExitInterrupted = 130;

// Without --db the service keeps its records in memory, so that no command writes a database
// nobody named.
constexpr char kMemoryDatabase[] = ":memory:";

// CLI11 keeps references to these fields and writes them during the parse, so the object must
// outlive it. The initial values are the defaults shown in the help.
struct Options {
  HttpSettings http;
  std::string db;
  std::string uploads = "nimbix-cloud-uploads";
  std::string log;
  std::string key_file;
  std::string public_url;
  // Minutes; the 16-bit type matches the upper limit of 65535 that the option accepts.
  uint16_t key_lifetime = 60;
  // 1 MiB, that is 1048576 bytes.
  uint32_t chunk_size = 1u << 20;
  Verdict default_verdict;
  // verdicts add
  Verdict verdict;
  std::string kind = "mf_sha1";
  // verdicts import / keys generate
  std::string file;
};

// The build's development key file, found from where this binary lies so that the build tree
// can move; empty when there is none there (an installed service, a deployment-key build).
std::string DefaultKeyFile() {
  const std::string relative = DevKeyFileFromBinary();
  if (relative.empty()) return "";
  std::error_code ec;
  // The error_code overload reports a missing /proc entry without throwing, and the default is
  // then simply left empty.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // With the binary at /b/bin/tool and "../keys/dev.key" as the relative path, this gives
  // /b/keys/dev.key. The ".." is resolved in the text alone, without asking the file system.
  const std::filesystem::path file = (self.parent_path() / relative).lexically_normal();
  return std::filesystem::is_regular_file(file, ec) ? file.string() : "";
}

// CLI11 skips a config line it cannot read and a name that matches no setting, so a typo
// would leave a setting at its default unnoticed. Every line must be blank, a comment, the
// [default] section or NAME = VALUE for a setting of the service.
class StrictConfig : public CLI::ConfigTOML {
 public:
  // The app is only stored here. Names are looked up during the parse, so options added after this
  // object was made are known too.
  explicit StrictConfig(const CLI::App* app) : app_(app) {}

  // Checks each line, then gives the same text to the CLI11 parser for the actual reading. The
  // stream can be consumed only once, hence the copy in text. A ConfigError is a ParseError, so
  // RunCloudCli reports it as a usage error.
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    std::istringstream lines(text);
    std::string line;
    // Blank lines and comments are counted as well, so the number in a message matches the line in
    // an editor.
    for (int number = 1; std::getline(lines, line); ++number) {
      const std::string t = CLI::detail::trim_copy(line);
      if (t.empty() || t[0] == '#' || t[0] == ';') continue;
      // Must come before the test for '[' below, which refuses every other section.
      if (CLI::detail::to_lower(t) == "[default]") continue;
      const std::string where = "--config line " + std::to_string(number) + ": ";
      // Only the first '=' separates, so a value may contain more of them. A line "prot = 80"
      // gives the name "prot", which no option has, and is refused.
      const size_t eq = t.find('=');
      if (t[0] == '[') throw CLI::ConfigError(where + "sections are not settings: " + t);
      if (eq == std::string::npos) throw CLI::ConfigError(where + "expected NAME = VALUE: " + t);
      const std::string name = CLI::detail::trim_copy(t.substr(0, eq));
      if (!IsSetting(name)) throw CLI::ConfigError(where + "unknown setting \"" + name + "\"");
    }
    std::istringstream again(text);
    return CLI::ConfigTOML::from_config(again);
  }

 private:
  bool IsSetting(const std::string& name) const {
    // These are options of the command line but make no sense inside a config file, so they are
    // refused although CLI11 knows them.
    if (name.empty() || name == "config" || name == "help" || name == "version") return false;
    // The names CLI11 looks a config item up by, among the top-level settings.
    return app_->get_option_no_throw("--" + name) != nullptr ||
           (name.size() == 1 && app_->get_option_no_throw("-" + name) != nullptr);
  }

  // Not owned. The app itself holds this formatter, so the pointer is used only while the app
  // exists.
  const CLI::App* app_;
};

// Prints the reason itself, so a caller only has to return its exit code. Unless told otherwise,
// it opens in the mode that creates a missing file.
bool OpenDatabase(const std::string& path, CloudDatabase* db,
                  DatabaseOpen mode = DatabaseOpen::kCreateIfMissing) {
  std::string error;
  if (db->Open(path, &error, mode)) return true;
  std::cerr << "nimbix-cloud: " << error << "\n";
  return false;
}

// The verdict commands work on a file the user names; none falls back to a default file.
bool NeedDatabase(const Options& o, const char* command) {
  if (!o.db.empty()) return true;
  std::cerr << "nimbix-cloud: " << command << " needs --db FILE\n";
  return false;
}

int RunVerdictsAdd(Options& o) {
  // Works on a copy: --kind arrives as text and is turned into the record's kind before the digest
  // is normalised. Both checks and the --db test come before the database is opened, so a mistyped
  // argument creates no file.
  Verdict v = o.verdict;
  std::string error;
  if (!ParseDigestKind(o.kind, &v.kind)) {
    std::cerr << "nimbix-cloud: --kind must be mf_sha1, cert or file_sha1\n";
    return kExitUsage;
  }
  if (!NormaliseVerdictDigest(&v, &error)) {
    std::cerr << "nimbix-cloud: --digest: " << error << "\n";
    return kExitUsage;
  }
  if (!NeedDatabase(o, "verdicts add")) return kExitUsage;
  CloudDatabase db;
  if (!OpenDatabase(o.db, &db)) return kExitFailure;
  if (!db.PutVerdict(v)) {
    std::cerr << "nimbix-cloud: cannot store the verdict\n";
    return kExitFailure;
  }
  return kExitOk;
}

int RunVerdictsImport(Options& o) {
  if (!NeedDatabase(o, "verdicts import")) return kExitUsage;
  // A single "-" selects standard input, and the file stream then stays unopened.
  const bool from_stdin = o.file == "-";
  std::ifstream file;
  if (!from_stdin) {
    file.open(o.file, std::ios::binary);
    if (!file) {
      std::cerr << "nimbix-cloud: cannot read " << o.file << "\n";
      return kExitFailure;
    }
  }
  std::vector<Verdict> verdicts;
  std::string error;
  // The whole input is parsed before the database is opened, so a bad row ends the command with no
  // database created or changed.
  if (!ReadVerdictCsv(from_stdin ? std::cin : file, &verdicts, &error)) {
    std::cerr << "nimbix-cloud: " << (from_stdin ? "standard input" : o.file) << ": " << error
              << "\n";
    return kExitUsage;
  }
  CloudDatabase db;
  if (!OpenDatabase(o.db, &db)) return kExitFailure;
  if (!db.PutVerdicts(verdicts, &error)) {
    std::cerr << "nimbix-cloud: " << error << "; nothing was imported\n";
    return kExitFailure;
  }
  std::cout << "imported " << verdicts.size() << " verdicts\n";
  return kExitOk;
}

int RunVerdictsList(Options& o) {
  if (!NeedDatabase(o, "verdicts list")) return kExitUsage;
  std::error_code ec;
  // Checked first so that the message can name the commands that create a database. If the check
  // itself fails, the file is treated as missing.
  if (!std::filesystem::exists(o.db, ec)) {
    std::cerr << "nimbix-cloud: database " << o.db
              << " does not exist (`verdicts add` or `verdicts import` creates one)\n";
    return kExitFailure;
  }
  CloudDatabase db;
  // The existing-only mode covers a file that disappears after the check above: listing must not
  // leave a new database behind.
  if (!OpenDatabase(o.db, &db, DatabaseOpen::kExistingOnly)) return kExitFailure;
  WriteVerdictCsv(std::cout, db.ListVerdicts());
  return kExitOk;
}

int RunKeysGenerate(Options& o) {
  ServiceKeys keys;
  std::string error;
  if (!GenerateServiceKeys(o.file, &keys, &error)) {
    std::cerr << "nimbix-cloud: " << error << "\n";
    return kExitFailure;
  }
  // The two NAME=VALUE lines are the settings the library is built with, so that it matches the
  // key file just written.
  std::cout << "wrote " << o.file << "\n"
            << "NIMBIX_SERVICE_PUBLIC_KEYS=" << PublicKeysSetting(keys) << "\n"
            << "NIMBIX_KEY_WRAP_NONCE=" << NonceSetting(keys) << "\n";
  return kExitOk;
}

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Runs the service until a signal or a failure ends it. Everything that can fail is set up before
// the port is announced, so the "listening on" line means that the socket is bound.
int RunServe(Options& o) {
  if (o.key_file.empty()) {
    std::cerr << "nimbix-cloud: no key file: pass --key-file FILE. Make one with `nimbix-cloud "
                 "keys generate FILE`, which also prints the settings to build the library "
                 "with\n";
    return kExitFailure;
  }
  ServiceKeys keys;
  std::string error;
  if (!LoadServiceKeys(o.key_file, &keys, &error)) {
    std::cerr << "nimbix-cloud: key file " << o.key_file << ": " << error << "\n";
    return kExitFailure;
  }
  if (o.db.empty()) {
    // A warning and not an error, written to standard error so that standard output carries just
    // the listening and stopped lines.
    std::cerr << "nimbix-cloud: no --db: verdicts and upload state are kept in memory until the "
                 "service stops\n";
  }
  CloudDatabase db;
  if (!OpenDatabase(o.db.empty() ? kMemoryDatabase : o.db, &db)) return kExitFailure;
  std::error_code ec;
  // A folder that already exists is no error, so restarting with the same uploads folder works.
  std::filesystem::create_directories(o.uploads, ec);
  if (ec) {
    std::cerr << "nimbix-cloud: cannot create the uploads folder " << o.uploads << ": "
              << ec.message() << "\n";
    return kExitFailure;
  }
  RequestLog log;
  if (!log.Open(o.log)) {
    std::cerr << "nimbix-cloud: cannot open the request log " << o.log << "\n";
    return kExitFailure;
  }

  // Signals go to one thread that stops the server; the pool threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must precede the creation of any thread, since a thread takes its mask from its creator. A
  // thread with these signals unblocked could receive one and end the process before sigwait sees
  // it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServiceConfig config;
  config.key_lifetime_minutes = o.key_lifetime;
  config.chunk_size = o.chunk_size;
  config.uploads_dir = o.uploads;
  config.default_verdict = o.default_verdict;
  // The service is given the addresses of db, keys and log. They are declared before it and so are
  // destroyed after it and the server.
  CloudService service(config, &db, &keys, &log);
  CloudHttpServer server(&service, o.http);
  // With --port 0 the system chooses the port, so the value returned here, not the option, goes
  // into the public URL and the printed line.
  int port = server.Bind(&error);
  if (port < 0) {
    std::cerr << "nimbix-cloud: " << error << "\n";
    return kExitFailure;
  }
  // The public URL is known only now that the port is.
  service.set_public_url(o.public_url.empty()
                             ? "http://" + HostForUrl(o.http.listen) + ":" + std::to_string(port)
                             : o.public_url);
  std::printf("listening on %s:%d\n", HostForUrl(o.http.listen).c_str(), port);
  // Standard output to a pipe is buffered in blocks; without the flush a program waiting for this
  // line would not see it while the service runs.
  std::fflush(stdout);

  std::atomic<bool> finished{false};
  std::atomic<int> stopped_by{0};
  // The thread uses the locals of this function by reference, so it must be joined before the
  // function returns.
  std::thread stopper([&] {
    int sig = 0;
    // Sleeps until one of the blocked signals is pending and takes it, so no signal handler is
    // involved and the thread may call ordinary functions.
    sigwait(&stop_signals, &sig);
    stopped_by = sig;
    // Run() may not have started when the signal came; keep asking until it returns.
    while (!finished.load()) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Blocks the main thread until the stopper stops the server or serving fails.
  bool ok = server.Run();
  // Ends the stopper's loop. It has to be set before the join, which would otherwise wait for
  // ever.
  finished = true;
  if (!ok) {
    // Wake the stopper when Run() failed on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  std::printf("stopped\n");
  std::fflush(stdout);
  // Tested before stopped_by, because after a failed Run the stopper has recorded the SIGTERM sent
  // above, which would look like an ordinary end.
  if (!ok) return kExitFailure;
  // SIGTERM is how a service manager stops a daemon: its ordinary end. SIGINT is an interrupt
  // at a terminal, reported as a shell reports one; either way the stop was clean.
  return stopped_by.load() == SIGINT ? kExitInterrupted : kExitOk;
}

// Binds one set of options to the fields of *v, which must outlive the parse. The prefix keeps two
// sets apart: "default-" gives --default-level for the service's fallback answer, and an empty
// prefix gives --level for `verdicts add`.
void AddVerdictOptions(CLI::App* cmd, Verdict* v, const std::string& prefix,
                       const std::string& what) {
  cmd->add_option("--" + prefix + "level", v->level, "level of " + what)->capture_default_str();
  cmd->add_option("--" + prefix + "sub-level", v->sub_level, "sub-level of " + what)
      ->capture_default_str();
  cmd->add_option("--" + prefix + "trojan-name", v->trojan_name, "malware name of " + what);
  cmd->add_option("--" + prefix + "soft-class", v->soft_class, "software class of " + what);
  cmd->add_option("--" + prefix + "desc", v->desc, "description of " + what);
  cmd->add_option("--" + prefix + "ext-info", v->ext_info, "extra information of " + what);
  cmd->add_option("--" + prefix + "upload-flag", v->upload_flag, "upload flag of " + what)
      ->capture_default_str();
  cmd->add_option("--" + prefix + "engine-level", v->engine_level, "engine (Telo) level of " + what)
      ->capture_default_str();
  cmd->add_option("--" + prefix + "engine-score", v->engine_score, "engine (Telo) score of " + what)
      ->capture_default_str();
}

}  // namespace

int RunCloudCli(int argc, char** argv) {
  Options o;
  // Set before the option is added, so that the help shows the file found and --key-file replaces
  // it.
  o.key_file = DefaultKeyFile();
  CLI::App app{
      "nimbix-cloud: local reference cloud verdict service.\n"
      "Without a command it serves; `verdicts` and `keys` manage its data.\n"
      "Exit status: 0 success (also after SIGTERM), 1 failure, 2 usage error, 130 stopped by "
      "SIGINT."};
  app.set_config("--config", "",
                 "read settings from this file (INI or TOML: name = value; an unknown line is an "
                 "error)");
  app.config_formatter(std::make_shared<StrictConfig>(&app));
  app.set_version_flag("--version", std::string("nimbix-cloud ") + NIMBIX_VERSION_STRING);
  // Applies to options added from here on: the help shows the value each bound field holds at that
  // moment.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", "nimbix-cloud " NIMBIX_VERSION_STRING);

  app.add_option("--listen", o.http.listen, "address to listen on");
  app.add_option("--port", o.http.port, "port to listen on; 0 picks a free port")
      ->check(CLI::Range(0, 65535));
  app.add_option("--threads", o.http.threads, "request threads")->check(CLI::Range(1, 256));
  // From 1 KiB to 4 GiB. The shift is done in size_t, as 1 << 32 does not fit an int.
  app.add_option("--max-request-bytes", o.http.max_request_bytes, "largest request body accepted")
      ->check(CLI::Range(size_t{1024}, size_t{1} << 32));
  app.add_option("--read-timeout", o.http.read_timeout_s, "seconds to wait for a slow client")
      ->check(CLI::Range(1, 3600));
  app.add_flag("--enable-control", o.http.enable_control,
               "offer the fault-injection control endpoint /control/* to loopback clients");
  app.add_option("--db", o.db,
                 "SQLite database file, created and migrated when missing; `verdicts list` only "
                 "reads an existing one; without it the service keeps its records in memory and "
                 "the verdict commands refuse to run");
  app.add_option("--uploads", o.uploads, "folder where uploads are reassembled and kept");
  app.add_option("--log", o.log, "request log file, one JSON line per exchange (empty: no log)");
  app.add_option("--key-file", o.key_file,
                 "service key file (secret keys and key-wrap nonce); default: the build's "
                 "development key file, found beside this binary in its build tree");
  app.add_option("--public-url", o.public_url,
                 "base URL that token answers point uploads to (default: http://LISTEN:PORT)");
  app.add_option("--key-lifetime", o.key_lifetime,
                 "lifetime of an assigned session key, in minutes")
      ->check(CLI::Range(1, 65535));
  // The upper limit, 1 << 30, is 1 GiB.
  app.add_option("--chunk-size", o.chunk_size, "chunk size of upload plans, in bytes")
      ->check(CLI::Range(uint32_t{1}, uint32_t{1} << 30));
  AddVerdictOptions(&app, &o.default_verdict, "default-", "the answer for a file without a record");
  // Zero is allowed because running without a command means serving.
  app.require_subcommand(0, 1);

  CLI::App* verdicts = app.add_subcommand("verdicts", "manage the verdict records");
  // An option the subcommand does not know is passed up to its parent. Both `verdicts` and its
  // commands need this for `verdicts add --db FILE` to reach the top-level --db.
  verdicts->fallthrough();
  verdicts->require_subcommand(1);
  CLI::App* add = verdicts->add_subcommand("add", "add or replace one verdict record");
  add->fallthrough();
  add->add_option("--kind", o.kind, "what the digest is: mf_sha1, cert or file_sha1")
      ->capture_default_str();
  add->add_option("--digest", o.verdict.digest_hex, "the digest in hexadecimal")->required();
  AddVerdictOptions(add, &o.verdict, "", "the record");
  CLI::App* import = verdicts->add_subcommand("import", "add or replace the records of a CSV file");
  import->fallthrough();
  import->add_option("FILE", o.file, "CSV file; - reads standard input")->required();
  CLI::App* list = verdicts->add_subcommand("list", "print every record as CSV");
  list->fallthrough();

  CLI::App* keys = app.add_subcommand("keys", "manage service key files");
  keys->require_subcommand(1);
  CLI::App* generate =
      keys->add_subcommand("generate", "write a new key file and print the library settings");
  // Shares its field with the FILE of `verdicts import`; one run accepts only one of the two
  // commands, so they cannot overwrite each other.
  generate->add_option("FILE", o.file, "key file to create")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse with code 0; every other parse error is a usage error.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  // At most one of these was parsed, and each pointer is owned by the app. With none of them the
  // run falls through to serving.
  if (add->parsed()) return RunVerdictsAdd(o);
  if (import->parsed()) return RunVerdictsImport(o);
  if (list->parsed()) return RunVerdictsList(o);
  if (generate->parsed()) return RunKeysGenerate(o);
  return RunServe(o);
}

}  // namespace nimbix::cloud
