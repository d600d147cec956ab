// A small HTTP server on a free loopback port for the HTTP client's tests: it records every
// request and answers by path.
//   /echo            200, the request body (prefixed "echo:")
//   /status/N        status N with a short body
//   /empty           200 with no body
//   /big/N           200 with N bytes of a counting pattern
//   /slow            waits until Release() (or 10 s) and then answers 200
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbix::test {

struct RecordedRequest {
  std::string path;
  std::string body;
  httplib::Headers headers;
  struct Part {
    std::string contents;
    std::string file_name;  // empty for a plain part
  };
  std::multimap<std::string, Part> form;  // by part name
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();

  std::string Url(const std::string& path) const;
  std::vector<RecordedRequest> Requests();
  // Lets every waiting /slow request answer.
  void Release();

 private:
  void Record(const httplib::Request& request);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
};

}  // namespace nimbix::test
