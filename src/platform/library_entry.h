// What the shared library's entry point runs for the layers above, which do not see it.
//
// Windows calls a DLL's DllMain when a thread of the process ends; layers that keep state per
// thread (the crypto library's) name a function for it here. POSIX systems have no such entry
// point: thread-local state there is released by the threads library itself.
#pragma once

namespace nimbix::platform {

#ifdef _WIN32
// The function DllMain runs on DLL_THREAD_DETACH, on the ending thread; null for none. One
// hook for the process: a second call replaces the first.
using ThreadDetachHook = void (*)();
void SetThreadDetachHook(ThreadDetachHook hook) noexcept;
#endif

}  // namespace nimbix::platform
