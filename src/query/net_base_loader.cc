#include "query/net_base_loader.h"

#include <new>

#include "config/module_trust.h"
#include "platform/clock.h"
#include "platform/module.h"

namespace nimbix {

namespace {

using InitLibsFn = int (*)(void*);
using GlobalInitFn = int (*)(long);
using GlobalCleanupFn = void (*)();

// The value of CURL_GLOBAL_WIN32, the flag the host's network library is initialised with.
constexpr long kGlobalInitFlags = 2;

}  // namespace

CNetBaseLoader::CNetBaseLoader() = default;

CNetBaseLoader::~CNetBaseLoader() {
  Unload();
}

int CNetBaseLoader::Load(const char* utf8_path) {
  const int seen = state_.load(std::memory_order_acquire);
  if (seen == kLoaded) return 1;
  if (seen == kFailed) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  const int again = state_.load(std::memory_order_relaxed);
  if (again != kNotLoaded) return again == kLoaded ? 1 : 0;
  const bool loaded = AttemptLoad(utf8_path);
  state_.store(loaded ? kLoaded : kFailed, std::memory_order_release);
  return loaded ? 1 : 0;
}

bool CNetBaseLoader::AttemptLoad(const char* utf8_path) {
  // The host names the network library by its full path, in its own product folder.
  if (module_ == nullptr && utf8_path != nullptr) {
    module_ = LoadGuardedModule(utf8_path, ModuleSource::kAppPath);
  }
  bool ok = module_ != nullptr;
  if (ok) {
    auto init_libs = reinterpret_cast<InitLibsFn>(platform::ModuleSymbol(module_, "InitLibs"));
    ok = init_libs != nullptr && init_libs(&table_) >= 0;
  }
  if (ok) {
    auto global_init = reinterpret_cast<GlobalInitFn>(table_.entries[kGlobalInit]);
    ok = global_init != nullptr && global_init(kGlobalInitFlags) == 0;
  }
  if (!ok && module_ != nullptr) {
    platform::UnloadModule(module_);
    module_ = nullptr;
  }
  return ok;
}

void* CNetBaseLoader::Entry(int index) const {
  if (index < 0 || index >= kEntryCount) return nullptr;
  if (state_.load(std::memory_order_acquire) != kLoaded) return nullptr;
  return table_.entries[index];
}

void CNetBaseLoader::Unload() {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_.load(std::memory_order_relaxed) == kLoaded) {
    auto cleanup = reinterpret_cast<GlobalCleanupFn>(table_.entries[kGlobalCleanup]);
    if (cleanup != nullptr) cleanup();
  }
  if (module_ != nullptr) {
    platform::UnloadModule(module_);
    module_ = nullptr;
  }
  state_.store(kNotLoaded, std::memory_order_release);
}

namespace {

// 0 unset, 1 being created, 2 created. The loader lives in static storage so that its
// creation cannot fail and threads waiting for it never wait on a failed creator.
std::atomic<int> g_creation{0};
alignas(CNetBaseLoader) unsigned char g_storage[sizeof(CNetBaseLoader)];
CNetBaseLoader* g_loader = nullptr;

// Releases the network library when this library leaves the process. The loader object
// itself stays, so a late caller finds it unloaded rather than destroyed.
struct LoaderUnloadAtExit {
  ~LoaderUnloadAtExit() {
    if (g_creation.load(std::memory_order_acquire) == 2) g_loader->Unload();
  }
} g_unload_at_exit;

}  // namespace

CNetBaseLoader& GetNetBaseLoader() {
  if (g_creation.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (g_creation.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      g_loader = new (g_storage) CNetBaseLoader();
      g_creation.store(2, std::memory_order_release);
    } else {
      while (g_creation.load(std::memory_order_acquire) != 2) {
        platform::SleepMs(1);
      }
    }
  }
  return *g_loader;
}

}  // namespace nimbix
