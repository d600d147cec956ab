// One cloud query of N items (digests cached in the items) against nimbix-cloud, beside its
// floor: the same version-11 packet posted straight through the network library's libcurl
// functions to the same service, with nothing built before or read after the post.
//   Ratio = BM_Query / BM_PostFloor at the same N (goal <= 1.1 for one item).
// Like the HTTP client, the floor opens a new connection for every post.
// The service runs without its request log, so that the figures are the exchange's own.
// NIMBIX_NETLIB and NIMBIX_CLOUD name another network library or service binary.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/request_header_settings.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"
#include "proto/envelope.h"
#include "query/net_base_loader.h"
#include "query/net_codes.h"
#include "query/request_assembly.h"
#include "support/apk_builder.h"
#include "support/cloud_fixture.h"
#include "support/temp_dir.h"
#include "util/simple_buffer.h"
#include "vproto/key_store.h"
#include "vproto/v11.h"

namespace nimbix {
namespace {

constexpr int32_t kTimeoutMs = 60000;

std::string BuildFolder() {
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t bench = exe.rfind("/bench/");
  return bench == std::string::npos ? std::string(".") : exe.substr(0, bench);
}

std::u16string U16(const std::string& text) {
  std::u16string out;
  // A path that does not convert would have every query measure a failure instead.
  if (!platform::Utf8ToUtf16(text, &out)) std::abort();
  return out;
}

// nimbix-cloud on a free loopback port, without a request log, for the whole run.
class Service {
 public:
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const char* override_binary = std::getenv("NIMBIX_CLOUD");
    const std::string binary =
        override_binary != nullptr ? override_binary : test::CloudFixture::BinaryPath();
    const std::string keys = test::CloudFixture::DevKeyFile();
    db_ = "/tmp/nimbix-query-bench-" + std::to_string(getpid()) + ".db";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      execl(binary.c_str(), binary.c_str(), "--port", "0", "--db", db_.c_str(), "--uploads",
            (db_ + ".uploads").c_str(), "--key-file", keys.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const size_t colon = line.rfind(':');
    if (pid_ < 0 || line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
    url_ = "http://127.0.0.1:" + line.substr(colon + 1) + "/MobiVirusCheck";
    return true;
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      std::remove(db_.c_str());
      std::string cleanup = "rm -rf '" + db_ + ".uploads'";
      if (std::system(cleanup.c_str()) != 0) {
      }
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string db_;
  std::string url_;
};

// What every benchmark shares: the service, the loaded network library, one session whose
// key is confirmed, and per batch size an array whose digests are cached.
struct Bench {
  Bench() {
    const char* netlib = std::getenv("NIMBIX_NETLIB");
    const std::string netlib_path =
        netlib != nullptr ? netlib : BuildFolder() + "/tools/cli/libnimbixnet.so";
    if (InitTavrixNetBaseDll(U16(netlib_path).c_str()) != 1) {
      error = "cannot load " + netlib_path;
      return;
    }
    if (!service.Start()) {
      error = "cannot start nimbix-cloud";
      return;
    }
    session = CloudQueryCreate();
    CloudQuerySetCloudServer(session, U16(service.url()).c_str());
  }
  ~Bench() {
    for (auto& [n, array] : arrays) CloudQueryDestroyItemArray(array);
    CloudQueryDestroy(session);
  }

  // The array of n APK items, queried once so that their digests are cached; null (with
  // *why set) when that query fails.
  NimbixItemArrayHandle Array(int n, std::string* why) {
    for (auto& [size, array] : arrays) {
      if (size == n) return array;
    }
    if (apk.empty()) {
      test::ApkSpec spec;
      spec.files = test::SamplePayload();
      const auto entries =
          test::SignedApkEntries(spec, {test::MakeSigner(test::KeyKind::kRsa, "bench")});
      apk = folder.Write("bench.apk", test::ZipBuilder().AddAll(entries).Build());
    }
    NimbixItemHandle item = CloudQueryCreateQueryItem();
    CloudQuerySetItemFileInfoFilePathAndSize(item, U16(apk).c_str(), 0, 4096);
    CloudQuerySetItemFileInfoApkInfo(item, U16(apk).c_str());
    CloudQuerySetItemFileInfoApkInfoFileType(item, u"apk");
    NimbixItemArrayHandle array = CloudQueryCreateItemArray();
    for (int i = 0; i < n; ++i) CloudQueryAppendItemArray(array, item);
    CloudQueryDestroyQueryItem(item);
    if (CloudQueryNetQuery(session, array, kTimeoutMs) != n) {
      *why = "the warm-up query of " + std::to_string(n) + " items failed";
      CloudQueryDestroyItemArray(array);
      return nullptr;
    }
    arrays.emplace_back(n, array);
    return array;
  }

  // The version-11 packet a query of the array posts: assembled, encoded and packed exactly
  // as the session does it, under the key the warm-up confirmed.
  bool Packet(NimbixItemArrayHandle array, std::vector<uint8_t>* packet) {
    RequestHeaderSettings settings;
    InitHeaderSettings(&settings);
    mobile::info::Request request;
    std::vector<uint8_t> bytes;
    SessionKey key;
    bool fresh = true;
    if (!BuildQueryRequest(&settings, *reinterpret_cast<CQueryItemArray*>(array), &request) ||
        !EncodeEnvelope(request, &bytes) || GetKey(0, &key, &fresh) != 1 || fresh) {
      return false;
    }
    V11 codec;
    CSimpleBuffer out;
    if (codec.Pack(bytes.data(), static_cast<uint32_t>(bytes.size()), key, &out) != 1) return false;
    packet->assign(out.data(), out.data() + out.size());
    payload_bytes = bytes.size();
    return true;
  }

  Service service;
  test::TempDir folder;
  std::string apk;
  NimbixSessionHandle session = nullptr;
  std::vector<std::pair<int, NimbixItemArrayHandle>> arrays;
  std::string error;
  size_t payload_bytes = 0;  // of the last packet built
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

void BM_Query(benchmark::State& state) {
  Bench& b = Shared();
  const int n = static_cast<int>(state.range(0));
  std::string why = b.error;
  NimbixItemArrayHandle array = why.empty() ? b.Array(n, &why) : nullptr;
  if (array == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    if (CloudQueryNetQuery(b.session, array, kTimeoutMs) != n) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

using EasyInit = void* (*)();
using EasySetOpt = int (*)(void*, int, ...);
using EasyPerform = int (*)(void*);
using EasyGetInfo = int (*)(void*, int, ...);
using EasyCleanup = void (*)(void*);
using Receive = size_t (*)(char*, size_t, size_t, void*);

size_t Collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Posts the packet once on handle; false unless the service answered
// 200 with a body.
bool PostPacket(void* handle, const std::string& url, const std::vector<uint8_t>& packet,
                std::string* reply) {
  CNetBaseLoader& net = GetNetBaseLoader();
  auto setopt = reinterpret_cast<EasySetOpt>(net.Entry(CNetBaseLoader::kEasySetOpt));
  auto perform = reinterpret_cast<EasyPerform>(net.Entry(CNetBaseLoader::kEasyPerform));
  auto getinfo = reinterpret_cast<EasyGetInfo>(net.Entry(CNetBaseLoader::kEasyGetInfo));
  reply->clear();
  setopt(handle, net::kOptUrl, url.c_str());
  setopt(handle, net::kOptPost, 1L);
  setopt(handle, net::kOptPostFields, packet.data());
  setopt(handle, net::kOptPostFieldSize, static_cast<long>(packet.size()));
  setopt(handle, net::kOptWriteFunction, static_cast<Receive>(&Collect));
  setopt(handle, net::kOptWriteData, static_cast<void*>(reply));
  long status = 0;
  return perform(handle) == 0 && getinfo(handle, net::kInfoResponseCode, &status) == 0 &&
         status == 200 && !reply->empty();
}

void BM_PostFloor(benchmark::State& state) {
  Bench& b = Shared();
  const int n = static_cast<int>(state.range(0));
  std::string why = b.error;
  NimbixItemArrayHandle array = why.empty() ? b.Array(n, &why) : nullptr;
  std::vector<uint8_t> packet;
  if (array != nullptr && !b.Packet(array, &packet)) why = "cannot build the packet";
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  CNetBaseLoader& net = GetNetBaseLoader();
  auto init = reinterpret_cast<EasyInit>(net.Entry(CNetBaseLoader::kEasyInit));
  auto cleanup = reinterpret_cast<EasyCleanup>(net.Entry(CNetBaseLoader::kEasyCleanup));
  std::string reply;
  reply.reserve(1 << 20);
  for (auto _ : state) {
    void* handle = init();
    const bool ok = PostPacket(handle, b.service.url(), packet, &reply);
    cleanup(handle);
    if (!ok) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
  state.counters["payload_bytes"] = static_cast<double>(b.payload_bytes);
}

BENCHMARK(BM_Query)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostFloor)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbix
