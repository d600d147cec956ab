/*
 * Builds candidate names from a folder, the tick count and a process-wide counter, then opens them
 * exclusively. Packages and containers share one retry loop, but a container first tries its
 * package's name plus a suffix and enters the loop only if that is taken. The output parameters
 * are written only on success, so callers can't pick up a half-made name.
 */
#include "upload/package_file.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/path.h"
#include "upload/source_file.h"

namespace nimbix {
namespace {

std::atomic<uint32_t> g_package_counter{0};

// Names tried before creating gives up on a folder full of taken names.
constexpr int kMaxNameAttempts = 1000;

// "<folder><separator><tick><counter><suffix>" with the next counter value; false when it
// would be too long.
[[nodiscard]] bool NumberedName(const std::string& folder, const char* suffix, std::string* name) {
  // The folder must not be empty, since back() is undefined on an empty string; both callers test
  // this first.
  std::string candidate = folder;
  if (!platform::IsPathSeparator(candidate.back())) candidate += platform::kPathSeparator;
  uint32_t number = NextPackageNumber();
  // Tick and counter are joined without a separator, so 5001 with 2 and 500 with 12 both give
  // "50012"; exclusive creation settles such clashes.
  candidate += std::to_string(static_cast<int32_t>(platform::TickCountMs()));
  candidate += std::to_string(static_cast<int32_t>(number));
  candidate += suffix;
  if (candidate.size() > kMaxPackageNameBytes) return false;
  *name = std::move(candidate);
  return true;
}

// Creates a numbered name exclusively, stepping the counter while the name is taken.
[[nodiscard]] bool CreateNumbered(const std::string& folder, const char* suffix, std::string* name,
                                  FILE** file) {
  if (folder.empty()) return false;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string candidate;
    if (!NumberedName(folder, suffix, &candidate)) return false;
    bool exists = false;
    FILE* f = CreateExclusiveForWrite(candidate, &exists);
    if (f != nullptr) {
      *name = std::move(candidate);
      *file = f;
      return true;
    }
    // Only a taken name is worth another number; other failures end the loop at once.
    if (!exists) return false;
  }
  return false;
}

}  // namespace

uint32_t NextPackageNumber() {
  return g_package_counter.fetch_add(1) + 1;
}

bool CreatePackageFile(const std::string& folder, std::string* name, FILE** file) {
  return CreateNumbered(folder, ".zip", name, file);
}

bool NamePackage(const std::string& folder, std::string* name) {
  return !folder.empty() && NumberedName(folder, ".zip", name);
}

bool CreateContainerFile(const std::string& package_name, std::string* name, FILE** file) {
  std::string candidate = package_name + ".bin";
  // A 255-byte package name just fits with the suffix, at 259.
  if (candidate.size() > kMaxPackageNameBytes) return false;
  bool exists = false;
  FILE* f = CreateExclusiveForWrite(candidate, &exists);
  if (f != nullptr) {
    *name = std::move(candidate);
    *file = f;
    return true;
  }
  if (!exists) return false;
  // For "/tmp/5001.zip", 13 - 8 - 1 puts the slash at 4, giving "/tmp"; a slash at 0 means the
  // root, and none means the current folder.
  const size_t name_length = platform::PathFileName(package_name).size();
  const size_t slash = name_length == package_name.size() ? std::string::npos
                                                          : package_name.size() - name_length - 1;
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string(1, platform::kPathSeparator)
                                                  : package_name.substr(0, slash);
  return CreateNumbered(folder, ".zip.bin", name, file);
}

}  // namespace nimbix
