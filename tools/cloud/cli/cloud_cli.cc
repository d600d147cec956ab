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
#include <thread>

#include "handlers/cloud_service.h"
#include "http/http_server.h"
#include "keys/service_keys.h"
#include "log/request_log.h"
#include "nimbix/version.h"
#include "store/cloud_database.h"
#include "store/verdict_csv.h"

#ifndef NIMBIX_CLOUD_DEFAULT_KEY_FILE
#define NIMBIX_CLOUD_DEFAULT_KEY_FILE ""
#endif

namespace nimbix::cloud {

namespace {

struct Options {
  HttpSettings http;
  std::string db = "nimbix-cloud.db";
  std::string uploads = "nimbix-cloud-uploads";
  std::string log;
  std::string key_file = NIMBIX_CLOUD_DEFAULT_KEY_FILE;
  std::string public_url;
  uint16_t key_lifetime = 60;
  uint32_t chunk_size = 1u << 20;
  Verdict default_verdict;
  // verdicts add
  Verdict verdict;
  std::string kind = "mf_sha1";
  // verdicts import / keys generate
  std::string file;
};

bool OpenDatabase(const std::string& path, CloudDatabase* db) {
  std::string error;
  if (db->Open(path, &error)) return true;
  std::cerr << "nimbix-cloud: " << error << "\n";
  return false;
}

int RunVerdictsAdd(Options& o) {
  Verdict v = o.verdict;
  std::string error;
  if (!ParseDigestKind(o.kind, &v.kind)) {
    std::cerr << "nimbix-cloud: --kind must be mf_sha1, cert or file_sha1\n";
    return 2;
  }
  if (!NormaliseVerdictDigest(&v, &error)) {
    std::cerr << "nimbix-cloud: --digest: " << error << "\n";
    return 2;
  }
  CloudDatabase db;
  if (!OpenDatabase(o.db, &db)) return 1;
  if (!db.PutVerdict(v)) {
    std::cerr << "nimbix-cloud: cannot store the verdict\n";
    return 1;
  }
  return 0;
}

int RunVerdictsImport(Options& o) {
  std::ifstream in(o.file, std::ios::binary);
  if (!in) {
    std::cerr << "nimbix-cloud: cannot read " << o.file << "\n";
    return 1;
  }
  std::vector<Verdict> verdicts;
  std::string error;
  if (!ReadVerdictCsv(in, &verdicts, &error)) {
    std::cerr << "nimbix-cloud: " << o.file << ": " << error << "\n";
    return 2;
  }
  CloudDatabase db;
  if (!OpenDatabase(o.db, &db)) return 1;
  for (const Verdict& v : verdicts) {
    if (!db.PutVerdict(v)) {
      std::cerr << "nimbix-cloud: cannot store the verdict for " << v.digest_hex << "\n";
      return 1;
    }
  }
  std::cout << "imported " << verdicts.size() << " verdicts\n";
  return 0;
}

int RunVerdictsList(Options& o) {
  CloudDatabase db;
  if (!OpenDatabase(o.db, &db)) return 1;
  WriteVerdictCsv(std::cout, db.ListVerdicts());
  return 0;
}

int RunKeysGenerate(Options& o) {
  ServiceKeys keys;
  std::string error;
  if (!GenerateServiceKeys(o.file, &keys, &error)) {
    std::cerr << "nimbix-cloud: " << error << "\n";
    return 1;
  }
  std::cout << "wrote " << o.file << "\n"
            << "NIMBIX_SERVICE_PUBLIC_KEYS=" << PublicKeysSetting(keys) << "\n"
            << "NIMBIX_KEY_WRAP_NONCE=" << NonceSetting(keys) << "\n";
  return 0;
}

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int RunServe(Options& o) {
  if (o.key_file.empty()) {
    std::cerr << "nimbix-cloud: no key file: pass --key-file FILE (make one with `nimbix-cloud "
                 "keys generate FILE`)\n";
    return 1;
  }
  ServiceKeys keys;
  std::string error;
  if (!LoadServiceKeys(o.key_file, &keys, &error)) {
    std::cerr << "nimbix-cloud: key file " << o.key_file << ": " << error << "\n";
    return 1;
  }
  CloudDatabase db;
  if (!OpenDatabase(o.db, &db)) return 1;
  std::error_code ec;
  std::filesystem::create_directories(o.uploads, ec);
  if (ec) {
    std::cerr << "nimbix-cloud: cannot create the uploads folder " << o.uploads << ": "
              << ec.message() << "\n";
    return 1;
  }
  RequestLog log;
  if (!log.Open(o.log)) {
    std::cerr << "nimbix-cloud: cannot open the request log " << o.log << "\n";
    return 1;
  }

  // Signals go to one thread that stops the server; the pool threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServiceConfig config;
  config.key_lifetime_minutes = o.key_lifetime;
  config.chunk_size = o.chunk_size;
  config.uploads_dir = o.uploads;
  config.default_verdict = o.default_verdict;
  CloudService service(config, &db, &keys, &log);
  CloudHttpServer server(&service, o.http);
  int port = server.Bind();
  if (port < 0) {
    std::cerr << "nimbix-cloud: cannot listen on " << o.http.listen << ":" << o.http.port << "\n";
    return 1;
  }
  // The public URL is known only now that the port is.
  service.set_public_url(o.public_url.empty()
                             ? "http://" + HostForUrl(o.http.listen) + ":" + std::to_string(port)
                             : o.public_url);
  std::printf("listening on %s:%d\n", HostForUrl(o.http.listen).c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Run() may not have started when the signal came; keep asking until it returns.
    while (!finished.load()) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool ok = server.Run();
  finished = true;
  if (!ok) {
    // Wake the stopper when Run() failed on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  std::printf("stopped\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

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
  CLI::App app{
      "nimbix-cloud: local reference cloud verdict service.\n"
      "Without a command it serves; `verdicts` and `keys` manage its data."};
  app.set_config("--config", "", "read settings from this file (INI or TOML: name = value)");
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", "nimbix-cloud " NIMBIX_VERSION_STRING);

  app.add_option("--listen", o.http.listen, "address to listen on");
  app.add_option("--port", o.http.port, "port to listen on; 0 picks a free port")
      ->check(CLI::Range(0, 65535));
  app.add_option("--threads", o.http.threads, "request threads")->check(CLI::Range(1, 256));
  app.add_option("--max-request-bytes", o.http.max_request_bytes, "largest request body accepted")
      ->check(CLI::Range(size_t{1024}, size_t{1} << 32));
  app.add_option("--read-timeout", o.http.read_timeout_s, "seconds to wait for a slow client")
      ->check(CLI::Range(1, 3600));
  app.add_flag("--enable-control", o.http.enable_control,
               "offer the fault-injection control endpoint /control/* to loopback clients");
  app.add_option("--db", o.db, "SQLite database file (created and migrated on first start)");
  app.add_option("--uploads", o.uploads, "folder where uploads are reassembled and kept");
  app.add_option("--log", o.log, "request log file, one JSON line per exchange (empty: no log)");
  app.add_option("--key-file", o.key_file, "service key file (secret keys and key-wrap nonce)");
  app.add_option("--public-url", o.public_url,
                 "base URL that token answers point uploads to (default: http://LISTEN:PORT)");
  app.add_option("--key-lifetime", o.key_lifetime,
                 "lifetime of an assigned session key, in minutes")
      ->check(CLI::Range(1, 65535));
  app.add_option("--chunk-size", o.chunk_size, "chunk size of upload plans, in bytes")
      ->check(CLI::Range(uint32_t{1}, uint32_t{1} << 30));
  AddVerdictOptions(&app, &o.default_verdict, "default-", "the answer for a file without a record");
  app.require_subcommand(0, 1);

  CLI::App* verdicts = app.add_subcommand("verdicts", "manage the verdict records");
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
  import->add_option("FILE", o.file, "CSV file")->required();
  CLI::App* list = verdicts->add_subcommand("list", "print every record as CSV");
  list->fallthrough();

  CLI::App* keys = app.add_subcommand("keys", "manage service key files");
  keys->require_subcommand(1);
  CLI::App* generate =
      keys->add_subcommand("generate", "write a new key file and print the library settings");
  generate->add_option("FILE", o.file, "key file to create")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (add->parsed()) return RunVerdictsAdd(o);
  if (import->parsed()) return RunVerdictsImport(o);
  if (list->parsed()) return RunVerdictsList(o);
  if (generate->parsed()) return RunKeysGenerate(o);
  return RunServe(o);
}

}  // namespace nimbix::cloud
