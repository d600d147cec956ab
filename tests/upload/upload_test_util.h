// Shared pieces of the upload tests: a configured uploader against the fake service and
// small helpers to read what was posted.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "upload/fake_upload_service.h"
#include "upload/so_uploader.h"

namespace nimbix::test {

// Where the last path separator of a path the library made is: '/', or on Windows also '\\'.
inline size_t LastSeparator(const std::string& path) {
#if defined(_WIN32)
  return path.find_last_of("/\\");
#else
  return path.rfind('/');
#endif
}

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

// Paths (relative to folder) of everything below it that is not a folder: the files an upload
// left behind, whether directly in the package folder or one level down.
inline std::vector<std::string> FilesBelow(const std::string& folder,
                                           const std::string& prefix = "") {
  std::vector<std::string> files;
  for (const std::string& name : FolderEntries(folder)) {
    std::string path = folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const std::string& f : FilesBelow(path, prefix + name + "/")) files.push_back(f);
    } else {
      files.push_back(prefix + name);
    }
  }
  return files;
}

// Runs work on a thread and waits up to deadline for it. Past the deadline the FIFO at fifo
// is opened for writing again and again, which releases a reader blocked on it, so that a
// run that hangs there ends (and the thread can be joined). False when the deadline passed.
inline bool FinishesWithin(std::chrono::milliseconds deadline, const std::string& fifo,
                           const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    work();
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool in_time = done;
#if defined(_WIN32)  // no FIFOs there to block on
  (void)fifo;
#else
  while (!done) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
#endif
  runner.join();
  return in_time;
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
