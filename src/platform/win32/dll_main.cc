// The DLL's entry point. The C runtime has run the static constructors (and will run the
// DLL's own exit table at FreeLibrary) around the calls it makes here.
#include <windows.h>

#include <atomic>

#include "platform/library_entry.h"

namespace nimbix::platform {
namespace {

std::atomic<ThreadDetachHook> g_thread_detach{nullptr};

}  // namespace

void SetThreadDetachHook(ThreadDetachHook hook) noexcept {
  g_thread_detach.store(hook, std::memory_order_release);
}

}  // namespace nimbix::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_THREAD_DETACH) {
    if (auto hook = nimbix::platform::g_thread_detach.load(std::memory_order_acquire)) hook();
  }
  return TRUE;
}
