/*
 * Loads and locates shared libraries through the dynamic linker and checks file ownership and
 * permissions. FindLoadedModule walks the loaded objects with VisitModule as callback and a
 * FindRequest carrying the question in and the answer out. It and OwnModulePath prefer the
 * linker's name when that is absolute, and otherwise look an address up in the process's mapping
 * table with MappedFilePath. IsTrustedModuleFile stands apart: LoadModule does not call it, so a
 * caller who wants the check must run it before loading.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/allocation_failure.h"
#include "util/ascii.h"

namespace nimbix::platform {
namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Absolute path of the file mapped at `address`, from the kernel's table of this process's
// mappings (it names files by absolute path, unlike the dynamic linker for the executable).
[[nodiscard]] bool MappedFilePath(const void* address, std::string* path) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  const auto target = reinterpret_cast<uintptr_t>(address);
  bool found = false;
  char line[PATH_MAX + 256];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    int name_at = 0;
    // The four skipped fields are permissions, offset, device and inode; %n then stores where the
    // file name starts. %n is not counted in the result, so 2 means that both addresses were read.
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &name_at) < 2) continue;
    // The end address is exclusive: a mapping 1000-2000 holds 1fff but not 2000.
    if (target < start || target >= end || name_at <= 0) continue;
    std::string name(line + name_at);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    // Anonymous mappings have no name and special ones look like "[stack]"; neither is a file
    // path.
    if (!name.empty() && name[0] == '/') {
      *path = name;
      found = true;
    }
    // Mappings do not overlap, so no later line can hold the address either.
    break;
  }
  std::fclose(maps);
  return found;
}

// Passed by pointer through dl_iterate_phdr. first_address is set only when a module matches, so
// it may be read only after found is true.
struct FindRequest {
  std::string_view file_name;
  bool found = false;
  std::string name;           // as the dynamic linker knows it
  const void* first_address;  // an address inside the module's first loaded segment
};

// Returning 0 goes on to the next object and 1 ends the walk, so the first match wins. Objects
// without a name, as glibc reports the main program, are passed over.
int VisitModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* request = static_cast<FindRequest*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  if (BaseName(info->dlpi_name) != request->file_name) return 0;
  request->found = true;
  request->name = info->dlpi_name;
  request->first_address = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      // p_vaddr is relative to the load base, so the sum is the segment's address in this process.
      request->first_address =
          reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
      break;
    }
  }
  return 1;
}

// Looks at group and others only: mode 0755 gives false, 0775 gives true.
bool Writable(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool OwnerTrusted(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

}  // namespace

ModuleHandle LoadModule(const std::string& path) noexcept {
  if (path.empty()) return nullptr;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ModuleSymbol(ModuleHandle module, const char* name) noexcept {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

void UnloadModule(ModuleHandle module) noexcept {
  if (module != nullptr) dlclose(module);
}

// With full_path given, a loaded module still yields false when its absolute path cannot be found;
// with null, the name match alone decides.
bool FindLoadedModule(std::string_view file_name, std::string* full_path) noexcept {
  if (file_name.empty()) return false;
  try {
    FindRequest request;
    request.file_name = file_name;
    dl_iterate_phdr(VisitModule, &request);
    if (!request.found) return false;
    if (full_path == nullptr) return true;
    if (!request.name.empty() && request.name[0] == '/') {
      *full_path = request.name;
      return true;
    }
    // Loaded by a relative name: the mapping table knows the absolute one.
    std::string mapped;
    if (request.first_address == nullptr || !MappedFilePath(request.first_address, &mapped)) {
      return false;
    }
    *full_path = mapped;
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

std::string OwnModulePath() noexcept {
  try {
    // This function's own address lies inside the module being sought.
    const void* self = reinterpret_cast<const void*>(&OwnModulePath);
    Dl_info info;
    if (dladdr(self, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
      return info.dli_fname;
    }
    std::string mapped;
    if (MappedFilePath(self, &mapped)) return mapped;
    return {};
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return {};
  }
}

std::string ModuleFileName(std::string_view base_name) noexcept try {
  constexpr std::string_view kWindowsSuffix = ".dll";
  // Strictly longer, so a name that is just ".dll" keeps it and the base name never becomes empty
  // here.
  if (base_name.size() > kWindowsSuffix.size()) {
    std::string_view tail = base_name.substr(base_name.size() - kWindowsSuffix.size());
    if (AsciiEqualsIgnoringCase(tail, kWindowsSuffix))
      base_name.remove_suffix(kWindowsSuffix.size());
  }
  std::string name = "lib";
  name.append(base_name);
  name.append(".so");
  return name;
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
  return {};
}

bool IsTrustedModuleFile(const std::string& path) noexcept {
  if (path.empty()) return false;
  try {
    // Links are resolved first, so the checks below apply to the real file and the folder that
    // really holds it.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    std::string file = resolved;
    std::free(resolved);
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnerTrusted(st) || Writable(st)) {
      return false;
    }
    // Whoever may change the folder may swap the file, so the folder must be as closed.
    size_t slash = file.rfind('/');
    // For a file directly under the root, such as "/liba.so", the part before the slash is empty,
    // so "/" is named explicitly.
    std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
    struct stat dir;
    return stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && OwnerTrusted(dir) &&
           !Writable(dir);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
