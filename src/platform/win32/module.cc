#include "platform/module.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <new>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/resolved_path.h"
#include "platform/win32/wide.h"
#include "util/allocation_failure.h"
#include "util/ascii.h"

namespace nimbix::platform {
namespace {

// The file a loaded module was mapped from.
[[nodiscard]] bool ModulePath(HMODULE module, std::string* path) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return false;
    if (n < buffer.size() - 1) {
      return ReturnedPathToNative(std::wstring_view(buffer.data(), n), path);
    }
    // Cut to fit: ask again with more room (the call reports no length of its own).
    if (buffer.size() > 32768) return false;
    buffer.resize(buffer.size() * 2);
  }
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && IsPathSeparator(path[2])) ||
         (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]));
}

// The rights that let a SID change a file's content or swap it: writing or appending data,
// changing its permissions or owner, deleting or renaming it. For a folder FILE_ADD_FILE and
// FILE_DELETE_CHILD are the same bits as FILE_WRITE_DATA and, with FILE_ADD_SUBDIRECTORY, what
// lets a file inside be replaced.
constexpr ACCESS_MASK kFileChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                          WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kFolderChangeRights =
    kFileChangeRights | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;

// The SIDs whose rights do not matter: the system, the administrators, the installer service,
// the owner's own rights and the user this process runs as.
class TrustedSids {
 public:
  TrustedSids() {
    Add(WinLocalSystemSid);
    Add(WinBuiltinAdministratorsSid);
    Add(WinCreatorOwnerRightsSid);
    PSID installer = nullptr;
    // NT SERVICE\TrustedInstaller, which owns the system's own files.
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                               &installer)) {
      sids_.emplace_back(static_cast<BYTE*>(installer),
                         static_cast<BYTE*>(installer) + GetLengthSid(installer));
      LocalFree(installer);
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<BYTE> user(size);
      if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        sids_.emplace_back(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
      }
      CloseHandle(token);
    }
  }

  bool Contains(PSID sid) const {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    for (const std::vector<BYTE>& known : sids_) {
      if (EqualSid(const_cast<BYTE*>(known.data()), sid)) return true;
    }
    return false;
  }

 private:
  void Add(WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (CreateWellKnownSid(type, nullptr, sid, &size)) sids_.emplace_back(sid, sid + size);
  }

  std::vector<std::vector<BYTE>> sids_;
};

// Whether the owner of `path` is trusted and no other SID is allowed `rights` on it. A missing
// DACL grants everyone everything, so it fails the check; deny entries only take rights away
// and are not needed to pass it.
bool OnlyTrustedMayChange(const std::wstring& path, ACCESS_MASK rights,
                          const TrustedSids& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = trusted.Contains(owner) && dacl != nullptr;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      ok = false;
      break;
    }
    // An entry that only passes on to what is created inside does not apply to the object.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    if ((ace->Mask & rights) != 0 && !trusted.Contains(&ace->SidStart)) ok = false;
  }
  LocalFree(descriptor);
  return ok;
}

}  // namespace

ModuleHandle LoadModule(const std::string& path) noexcept {
  std::wstring wide;
  if (path.empty() || !ToWide(path, &wide)) return nullptr;
  // No error box for a missing dependency; an absolute path's own folder is searched for the
  // modules it imports, in place of the host's.
  DWORD previous_mode = 0;
  const bool mode_set =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode) != 0;
  HMODULE module =
      LoadLibraryExW(wide.c_str(), nullptr, IsAbsolute(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
  return reinterpret_cast<ModuleHandle>(module);
}

void* ModuleSymbol(ModuleHandle module, const char* name) noexcept {
  if (module == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module) noexcept {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

bool FindLoadedModule(std::string_view file_name, std::string* full_path) noexcept {
  if (file_name.empty()) return false;
  for (char c : file_name) {
    if (IsPathSeparator(c)) return false;
  }
  try {
    std::wstring wide;
    if (!ToWide(file_name, &wide)) return false;
    HMODULE module = GetModuleHandleW(wide.c_str());
    if (module == nullptr) return false;
    if (full_path == nullptr) return true;
    std::string path;
    if (!ModulePath(module, &path)) return false;
    *full_path = path;
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

std::string OwnModulePath() noexcept {
  try {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnModulePath), &self)) {
      return {};
    }
    std::string path;
    if (!ModulePath(self, &path)) return {};
    return path;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return {};
  }
}

std::string ModuleFileName(std::string_view base_name) noexcept try {
  constexpr std::string_view kSuffix = ".dll";
  std::string name(base_name);
  if (base_name.size() <= kSuffix.size() ||
      !AsciiEqualsIgnoringCase(base_name.substr(base_name.size() - kSuffix.size()), kSuffix)) {
    name.append(kSuffix);
  }
  return name;
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
  return {};
}

bool IsTrustedModuleFile(const std::string& path) noexcept {
  try {
    std::string file;
    FileStatus status;
    if (path.empty() || !ResolvePath(path, &file) || !GetFileStatus(file, &status) ||
        !status.is_regular) {
      return false;
    }
    std::string_view name = PathFileName(file);
    if (name.size() == file.size()) return false;
    std::string folder = file.substr(0, file.size() - name.size());
    // "C:\\" stays a root; any other folder loses its closing separator.
    if (folder.size() > 3 && IsPathSeparator(folder.back())) folder.pop_back();
    std::wstring wide_file, wide_folder;
    if (!ToWide(file, &wide_file) || !ToWide(folder, &wide_folder)) return false;
    const TrustedSids trusted;
    return OnlyTrustedMayChange(wide_file, kFileChangeRights, trusted) &&
           OnlyTrustedMayChange(wide_folder, kFolderChangeRights, trusted);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
