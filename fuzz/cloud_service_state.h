// The service that nimbix-cloud's fuzzers drive: fresh keys in a temporary folder (removed at
// exit), an in-memory database and the request handling, made once per process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "handlers/cloud_service.h"

namespace nimbix::cloud::fuzz {

struct ServiceState {
  ServiceKeys keys;
  CloudDatabase db;
  std::unique_ptr<CloudService> service;
};

inline std::string& ServiceStateDir() {
  static std::string dir;
  return dir;
}

inline void RemoveServiceStateDir() {
  std::error_code ec;
  std::filesystem::remove_all(ServiceStateDir(), ec);
}

// Never freed: the server threads of a fuzzer may use it until the process ends.
inline ServiceState* MakeServiceState(const std::string& name) {
  auto* s = new ServiceState;
  std::string& dir = ServiceStateDir();
  dir = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::atexit(RemoveServiceStateDir);
  std::string error;
  if (!GenerateServiceKeys(dir + "/keys", &s->keys, &error) || !s->db.Open(":memory:", &error))
    std::abort();
  ServiceConfig config;
  config.uploads_dir = dir + "/uploads";
  config.chunk_size = 64;
  config.public_url = "http://127.0.0.1:1";
  std::filesystem::create_directories(config.uploads_dir);
  s->service = std::make_unique<CloudService>(config, &s->db, &s->keys, nullptr);
  return s;
}

}  // namespace nimbix::cloud::fuzz
