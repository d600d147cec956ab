#include "mfsha1/minizip/zip_archive.h"

#include <cstring>
#include <new>

#include "mfsha1/minizip/mem_zip_source.h"
#include "mfsha1/minizip/path_sources.h"
#include "mfsha1/minizip/zip_view.h"
#include "util/allocation_failure.h"
#include "util/ascii.h"

namespace nimbix {

struct ZipArchive {
  unzFile zip = nullptr;
  MemZipBlock block{nullptr, 0};
  // The path or memory source; minizip reads it through the archive view over it.
  ZipViewSource source{};
  uint64_t inflated = 0;
  uint64_t budget = kZipInflateBudget;
  bool budget_exceeded = false;
};

namespace {

constexpr unsigned kEntryNameBytes = 256;

ZipArchive* OpenWith(const void* path, ZipArchive* archive) {
  zlib_filefunc64_def view;
  FillZipViewFileFunc(&view, &archive->source);
  archive->zip = unzOpen2_64(path, &view);
  if (archive->zip == nullptr) {
    if (OpenFailedForMemory(&archive->source)) NoteAllocationFailure();
    delete archive;
    return nullptr;
  }
  return archive;
}

// An archive that cannot be made is noted: the caller would read a null archive as no zip.
ZipArchive* NewArchive() {
  auto* archive = new (std::nothrow) ZipArchive;
  if (archive == nullptr) NoteAllocationFailure();
  return archive;
}

}  // namespace

ZipArchive* ZipOpenPathA(const char* path) {
  if (path == nullptr) return nullptr;
  auto* archive = NewArchive();
  if (archive == nullptr) return nullptr;
  FillAnsiPathFileFunc(&archive->source.table);
  archive->source.windowed = true;
  archive->source.read_at = PathReadAt;
  return OpenWith(path, archive);
}

ZipArchive* ZipOpenPathW(const char16_t* path) {
  if (path == nullptr) return nullptr;
  auto* archive = NewArchive();
  if (archive == nullptr) return nullptr;
  FillWidePathFileFunc(&archive->source.table);
  archive->source.windowed = true;
  archive->source.read_at = PathReadAt;
  return OpenWith(path, archive);
}

ZipArchive* ZipOpenMemory(const void* data, int32_t size) {
  if (data == nullptr || size <= 0) return nullptr;
  auto* archive = NewArchive();
  if (archive == nullptr) return nullptr;
  archive->block = MemZipBlock{static_cast<const uint8_t*>(data), size};
  FillMemZipSourceFileFunc(&archive->source.table);
  archive->source.block = archive->block.data;
  archive->source.block_size = static_cast<uint64_t>(size);
  return OpenWith(&archive->block, archive);
}

int ZipCloseArchive(ZipArchive* archive) {
  if (archive == nullptr) return kZipNoArchive;
  int rc = unzClose(archive->zip);
  delete archive;
  return rc;
}

int ZipGoToFirstEntry(ZipArchive* archive) {
  return archive == nullptr ? kZipShortRead : unzGoToFirstFile(archive->zip);
}

int ZipGoToNextEntry(ZipArchive* archive) {
  return archive == nullptr ? kZipShortRead : unzGoToNextFile(archive->zip);
}

uint64_t ZipEntryCount(ZipArchive* archive) {
  if (archive == nullptr) return 0;
  unz_global_info64 info;
  if (unzGetGlobalInfo64(archive->zip, &info) != UNZ_OK) return 0;
  return info.number_entry;
}

int ZipCurrentEntryName(ZipArchive* archive, std::string* name) {
  name->clear();
  if (archive == nullptr) return UNZ_PARAMERROR;
  char buffer[kEntryNameBytes + 1] = {};
  unz_file_info64 info;
  int rc =
      unzGetCurrentFileInfo64(archive->zip, &info, buffer, kEntryNameBytes, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return rc;
  name->assign(buffer, std::strlen(buffer));
  AsciiLowerInPlace(name);
  return UNZ_OK;
}

int ZipCurrentEntryInfo(ZipArchive* archive, unz_file_info64* info) {
  if (archive == nullptr) return UNZ_PARAMERROR;
  return unzGetCurrentFileInfo64(archive->zip, info, nullptr, 0, nullptr, 0, nullptr, 0);
}

namespace {

// minizip reports a failed allocation of its own as an internal error, zlib's as Z_MEM_ERROR.
int Noted(int rc) {
  if (rc == UNZ_INTERNALERROR || rc == Z_MEM_ERROR) NoteAllocationFailure();
  return rc;
}

}  // namespace

int ZipOpenCurrentEntry(ZipArchive* archive) {
  return archive == nullptr ? UNZ_PARAMERROR : Noted(unzOpenCurrentFile(archive->zip));
}

int ZipCloseCurrentEntry(ZipArchive* archive) {
  return archive == nullptr ? UNZ_PARAMERROR : unzCloseCurrentFile(archive->zip);
}

int ZipReadCurrentEntry(ZipArchive* archive, void* buffer, unsigned n) {
  if (archive == nullptr) return UNZ_PARAMERROR;
  if (n == 0) return 0;
  uint64_t remaining =
      archive->inflated >= archive->budget ? 0 : archive->budget - archive->inflated;
  if (remaining == 0) {
    // The budget may end exactly where the entry does; only a byte beyond it is refused.
    char probe;
    int rc = Noted(unzReadCurrentFile(archive->zip, &probe, 1));
    if (rc <= 0) return rc;
    archive->budget_exceeded = true;
    return kZipBudgetExceeded;
  }
  const bool cut = n > remaining;
  if (cut) n = static_cast<unsigned>(remaining);
  int rc = Noted(unzReadCurrentFile(archive->zip, buffer, n));
  if (rc > 0) archive->inflated += static_cast<uint64_t>(rc);
  if (cut && rc == static_cast<int>(n)) {
    // The caller wanted more than the budget leaves. A caller that reads once (loading an
    // entry whole) would only see a short read and skip the entry, so the archive is marked
    // here as soon as the entry turns out to have a byte beyond the budget.
    char probe;
    if (unzReadCurrentFile(archive->zip, &probe, 1) > 0) archive->budget_exceeded = true;
  }
  return rc;
}

bool ZipBudgetExceeded(const ZipArchive* archive) {
  return archive != nullptr && archive->budget_exceeded;
}

uint64_t ZipInflatedBytes(const ZipArchive* archive) {
  return archive == nullptr ? 0 : archive->inflated;
}

void ZipSetInflateBudget(ZipArchive* archive, uint64_t budget) {
  if (archive == nullptr) return;
  archive->budget = budget;
}

}  // namespace nimbix
