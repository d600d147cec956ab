// Shared pieces of the upload tests: a configured uploader against the fake service and
// small helpers to read what was posted.
#pragma once

#include <dirent.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "upload/fake_upload_service.h"
#include "upload/so_uploader.h"

namespace nimbix::test {

inline std::string PatternBytes(size_t n, uint32_t seed = 7) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::string DigestOf(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}
inline std::string Sha1Of(const std::string& bytes) {
  return DigestOf(EVP_sha1(), bytes);
}
inline std::string Md5Of(const std::string& bytes) {
  return DigestOf(EVP_md5(), bytes);
}

inline std::vector<SeenPost> TokenPosts(const std::vector<SeenPost>& posts) {
  std::vector<SeenPost> out;
  for (const auto& p : posts)
    if (p.decoded && p.request.has_token_body()) out.push_back(p);
  return out;
}

inline std::vector<SeenPost> UploadPosts(const std::vector<SeenPost>& posts) {
  std::vector<SeenPost> out;
  for (const auto& p : posts)
    if (p.decoded && p.request.has_upload_body()) out.push_back(p);
  return out;
}

// Names in a folder, "." and ".." left out.
inline std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// An uploader that posts into service, with a token server URL the tests recognise.
inline std::unique_ptr<CSoUploader> MakeUploader(FakeUploadService& service) {
  auto uploader = std::make_unique<CSoUploader>();
  uploader->set_http_client_factory(service.Factory());
  uploader->SetTokenServer("http://fake/token");
  uploader->SetOption(kOptionDirectUrl, "http://fake/direct");
  return uploader;
}

}  // namespace nimbix::test
