// The UTF-16 and ANSI forms of the file calls: each converts its path to the native form and
// calls the native one, the same way on every platform.
#include <new>

#include "platform/file.h"
#include "platform/text.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {

std::FILE* OpenFileW(const char16_t* path, const char* mode) noexcept {
  if (path == nullptr) return nullptr;
  try {
    std::string native;
    if (!Utf16ToUtf8(std::u16string_view(path, Utf16Length(path)), &native)) return nullptr;
    return OpenFile(native, mode);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return nullptr;
  }
}

bool AnsiPathToNative(const std::string& ansi_path, std::string* native) noexcept {
  try {
    std::u16string wide;
    std::string result;
    if (!AnsiToUtf16(ansi_path, &wide) || !Utf16ToUtf8(wide, &result)) return false;
    native->swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

std::FILE* OpenFileAnsi(const std::string& ansi_path, const char* mode) noexcept {
  try {
    std::string native;
    if (!AnsiPathToNative(ansi_path, &native)) return nullptr;
    return OpenFile(native, mode);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return nullptr;
  }
}

bool GetFileStatusW(const char16_t* path, FileStatus* out) noexcept {
  if (path == nullptr) return false;
  try {
    std::string native;
    return Utf16ToUtf8(std::u16string_view(path, Utf16Length(path)), &native) &&
           GetFileStatus(native, out);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
