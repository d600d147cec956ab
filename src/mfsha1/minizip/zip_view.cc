#include "mfsha1/minizip/zip_view.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "util/allocation_failure.h"

namespace nimbix {
namespace {

constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kLocatorSize = 20;
constexpr uint32_t kPlaceholder = 0xFFFFFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
// Nearly every archive has its end record within the last few kilobytes; only when it is not
// there is the whole allowed range read.
constexpr uint64_t kFirstLook = 4096;
// Piece in which the central directory is read when it is scanned for Zip64 placeholders.
constexpr uint64_t kScanPiece = 256 * 1024;
// The read windows of a windowed source: minizip's header reads, its seeks and its 16 KiB reads
// of entry data are served from them, so a walk of many small entries makes one system call per
// window rather than two per entry. Two of them, because minizip goes back and forth between
// the central directory and an entry's local header and data. Larger reads bypass them.
constexpr uint64_t kWindow = 256 * 1024;
// A read that jumps (to a local header, say) fills this much first; reads on from there fill
// whole windows, so that a header costs no copy of a whole window.
constexpr uint64_t kJumpFill = 16 * 1024;
constexpr uint64_t kUnknown = UINT64_MAX;

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}
uint8_t* Put32(uint8_t* p, uint32_t v) {
  return Put16(Put16(p, static_cast<uint16_t>(v)), static_cast<uint16_t>(v >> 16));
}
uint8_t* Put64(uint8_t* p, uint64_t v) {
  return Put32(Put32(p, static_cast<uint32_t>(v)), static_cast<uint32_t>(v >> 32));
}

// A 32-bit field of a central-directory record that reads as another value.
struct Patch {
  uint64_t at;  // raw offset of the field's first byte
  uint32_t value;
};

// What the end records say, once checked as minizip checks them.
struct EndRecords {
  uint64_t entries = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
  uint64_t position = 0;  // raw offset where the end records start (the Zip64 one if present)
};

// Raw bytes [at, at + bytes.size()) of the source.
struct Window {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;

  bool Holds(uint64_t raw, uint64_t n) const {
    return raw >= at && raw - at <= bytes.size() && n <= bytes.size() - (raw - at);
  }
};

struct ZipView {
  ZipViewSource* source = nullptr;
  const zlib_filefunc64_def* inner = nullptr;
  bool windowed = false;
  int64_t (*read_at)(voidpf, uint64_t, void*, uint64_t) = nullptr;
  const uint8_t* block = nullptr;  // a memory source's bytes
  uint64_t block_size = 0;
  voidpf stream = nullptr;
  uint64_t inner_position = kUnknown;  // where the inner stream stands
  uint64_t pad = 0;                    // leading zero bytes of the view (0 or 1)
  uint64_t body = 0;                   // raw bytes [0, body) follow the pad
  uint8_t tail[kZip64EndSize + kLocatorSize + kEndSize] = {};
  uint64_t size = 0;  // pad + body + sizeof tail
  uint64_t position = 0;
  std::vector<Patch> patches;  // ascending
  Window windows[2];
  int current = 0;  // the window that served the last read; the other is replaced first
  // Raw body bytes [hand_at, hand_at + hand_size) readable in place: a memory source's body, or
  // the window that served the last read. minizip reads headers a byte at a time, so one range
  // check here is what nearly every read costs. Empty while patches apply.
  const uint8_t* hand = nullptr;
  uint64_t hand_at = 0;
  uint64_t hand_size = 0;
};

void HandTo(ZipView* view, const Window& window) {
  if (!view->patches.empty()) return;
  view->hand = window.bytes.data();
  view->hand_at = window.at;
  view->hand_size = window.bytes.size();
}

// Reads raw bytes through the inner table, seeking only when the inner stream stands elsewhere
// (a path source's seek costs a system call). False on a failed seek; *got may be short at the
// end of the data.
[[nodiscard]] bool ReadAt(ZipView* view, uint64_t at, void* buffer, uint64_t n, uint64_t* got) {
  *got = 0;
  if (view->block != nullptr) {
    if (at < view->block_size) {
      *got = std::min(n, view->block_size - at);
      std::memcpy(buffer, view->block + at, *got);
    }
    return true;
  }
  if (view->read_at != nullptr) {
    const int64_t count = view->read_at(view->stream, at, buffer, n);
    if (count < 0) return false;
    *got = static_cast<uint64_t>(count);
    return true;
  }
  const zlib_filefunc64_def& inner = *view->inner;
  if (view->inner_position != at) {
    if (inner.zseek64_file(inner.opaque, view->stream, at, ZLIB_FILEFUNC_SEEK_SET) != 0) {
      view->inner_position = kUnknown;
      return false;
    }
    view->inner_position = at;
  }
  uLong count = inner.zread_file(inner.opaque, view->stream, buffer, static_cast<uLong>(n));
  if (count > n) count = 0;
  view->inner_position = count > 0 ? at + count : kUnknown;
  *got = count;
  return true;
}

[[nodiscard]] bool ReadExactly(ZipView* view, uint64_t at, void* buffer, uint64_t n) {
  uint64_t got = 0;
  return ReadAt(view, at, buffer, n, &got) && got == n;
}

// The raw bytes [at, at + n) from a block of the file already read ([base, base + block size))
// or, outside it, read into `spare`.
const uint8_t* BytesAt(ZipView* view, const std::vector<uint8_t>& block, uint64_t base, uint64_t at,
                       uint64_t n, uint8_t* spare) {
  if (at >= base && at - base + n <= block.size()) return block.data() + (at - base);
  if (view->block != nullptr) {
    return at <= view->block_size && view->block_size - at >= n ? view->block + at : nullptr;
  }
  return ReadExactly(view, at, spare, n) ? spare : nullptr;
}

// minizip's checks of an end record: one disk, the same count twice, and a central directory
// that ends where the end records begin or before.
bool Consistent(uint64_t disk, uint64_t directory_disk, uint64_t disk_entries, uint64_t entries,
                uint64_t size, uint64_t offset, uint64_t position) {
  return disk == 0 && directory_disk == 0 && disk_entries == entries && size <= position &&
         offset <= position - size;
}

// The end records of a complete end record at raw offset `at` (its 22 bytes lie in `block`,
// which holds the raw bytes from `base`): the Zip64 ones when a Zip64 locator stands right
// before it and leads to a Zip64 end record. False when minizip's checks refuse them.
[[nodiscard]] bool ReadEndRecords(ZipView* view, const std::vector<uint8_t>& block, uint64_t base,
                                  uint64_t at, uint64_t file_size, EndRecords* out) {
  const uint8_t* record = block.data() + (at - base);
  if (at >= kLocatorSize) {
    uint8_t spare[kZip64EndSize];
    const uint8_t* locator = BytesAt(view, block, base, at - kLocatorSize, kLocatorSize, spare);
    if (locator != nullptr && Le32(locator) == kZip64LocatorSignature && Le32(locator + 4) == 0 &&
        Le32(locator + 16) == 1) {
      // Like minizip, the locator's offset is taken from the start of the file.
      const uint64_t z = Le64(locator + 8);
      const uint8_t* z64 = z <= file_size && file_size - z >= kZip64EndSize
                               ? BytesAt(view, block, base, z, kZip64EndSize, spare)
                               : nullptr;
      if (z64 != nullptr && Le32(z64) == kZip64EndSignature) {
        EndRecords r{Le64(z64 + 32), Le64(z64 + 40), Le64(z64 + 48), z};
        if (!Consistent(Le32(z64 + 16), Le32(z64 + 20), Le64(z64 + 24), r.entries, r.directory_size,
                        r.directory_offset, r.position)) {
          return false;
        }
        *out = r;
        return true;
      }
    }
  }
  EndRecords r{Le16(record + 10), Le32(record + 12), Le32(record + 16), at};
  if (!Consistent(Le16(record + 4), Le16(record + 6), Le16(record + 8), r.entries, r.directory_size,
                  r.directory_offset, r.position)) {
    return false;
  }
  *out = r;
  return true;
}

// The last complete and consistent end record within reach of the end of the file.
[[nodiscard]] bool LocateEndRecords(ZipView* view, uint64_t file_size, EndRecords* out) {
  if (file_size < kEndSize) return false;
  const uint64_t range = std::min(file_size, kZipEndSearchBytes);
  uint64_t searched = 0;  // bytes at the end whose record positions were tried
  std::vector<uint8_t> block;
  for (uint64_t look : {std::min(range, kFirstLook), range}) {
    if (look <= searched) continue;
    const uint64_t base = file_size - look;
    block.resize(look);
    if (!ReadExactly(view, base, block.data(), look)) return false;
    // A record needs all of its 22 bytes: one cut short by the end of the file is no record.
    uint64_t at = searched == 0 ? file_size - kEndSize : file_size - searched - 1;
    for (;; --at) {
      const uint8_t* p = block.data() + (at - base);
      if (p[0] == 0x50 && p[1] == 0x4b && Le32(p) == kEndSignature &&
          ReadEndRecords(view, block, base, at, file_size, out)) {
        return true;
      }
      if (at == base) break;
    }
    searched = look;
  }
  return false;
}

// Collects the central-directory fields whose 32-bit placeholder has its value in the record's
// Zip64 extra field (uncompressed size, compressed size, local-header offset, in that order,
// each present only when its field holds the placeholder).
void CollectPatches(ZipView* view, uint64_t begin, uint64_t end) {
  std::vector<uint8_t> piece;
  uint64_t piece_at = 0;
  // The raw bytes [at, at + n) of the directory, reading on in pieces.
  auto bytes = [&](uint64_t at, uint64_t n) -> const uint8_t* {
    if (at >= piece_at && at - piece_at + n <= piece.size()) return piece.data() + (at - piece_at);
    if (at > end || end - at < n) return nullptr;
    if (view->block != nullptr) return view->block + at;  // the directory lies within the block
    uint64_t want = std::min(std::max(n, kScanPiece), end - at);
    piece.resize(want);
    if (!ReadExactly(view, at, piece.data(), want)) {
      piece.clear();
      return nullptr;
    }
    piece_at = at;
    return piece.data();
  };
  uint64_t at = begin;
  while (at < end && end - at >= kCentralSize) {
    const uint8_t* h = bytes(at, kCentralSize);
    if (h == nullptr || Le32(h) != kCentralSignature) return;  // minizip's walk stops here too
    const uint32_t compressed = Le32(h + 20);
    const uint32_t uncompressed = Le32(h + 24);
    const uint32_t offset = Le32(h + 42);
    const uint64_t extra_at = at + kCentralSize + Le16(h + 28);
    const uint16_t extra_size = Le16(h + 30);
    const uint64_t next = extra_at + extra_size + Le16(h + 32);
    if ((compressed == kPlaceholder || uncompressed == kPlaceholder || offset == kPlaceholder) &&
        extra_size > 0) {
      const uint8_t* extra = bytes(extra_at, extra_size);
      for (uint32_t k = 0; extra != nullptr && k + 4 <= extra_size;) {
        const uint16_t id = Le16(extra + k);
        const uint16_t size = Le16(extra + k + 2);
        if (k + 4 + size > extra_size) break;
        if (id == kZip64ExtraId) {
          const uint8_t* field = extra + k + 4;
          const uint8_t* stop = field + size;
          uint64_t values[3] = {kUnknown, kUnknown, kUnknown};  // uncompressed, compressed, offset
          const bool wanted[3] = {uncompressed == kPlaceholder, compressed == kPlaceholder,
                                  offset == kPlaceholder};
          for (int i = 0; i < 3; ++i) {
            if (!wanted[i] || stop - field < 8) continue;
            values[i] = Le64(field);
            field += 8;
          }
          // Every placeholder of the record is replaced, or none: a minizip that does read
          // the extra field (on LLP64 systems) reads it in order, by the placeholders it sees.
          bool all_fit = true;
          for (int i = 0; i < 3; ++i) all_fit = all_fit && (!wanted[i] || values[i] < kPlaceholder);
          if (!all_fit) break;
          // In field order within the record, so the list stays ascending.
          const std::pair<uint64_t, uint64_t> fields[] = {
              {at + 20, values[1]}, {at + 24, values[0]}, {at + 42, values[2]}};
          for (const auto& [where, value] : fields) {
            if (value != kUnknown) view->patches.push_back({where, static_cast<uint32_t>(value)});
          }
          break;
        }
        k += 4 + size;
      }
    }
    at = next;
  }
}

// The window holding the raw bytes [raw, raw + n), or null.
Window* WindowWith(ZipView* view, uint64_t raw, uint64_t n) {
  Window* window = &view->windows[view->current];
  if (window->Holds(raw, n)) return window;
  window = &view->windows[1 - view->current];
  if (!window->Holds(raw, n)) return nullptr;
  view->current = 1 - view->current;
  return window;
}

// Raw bytes [raw, raw + n) of the body for minizip (n within the body): through a window when
// the source has them.
[[nodiscard]] bool ReadBody(ZipView* view, uint64_t raw, uint8_t* out, uint64_t n, uint64_t* got) {
  if (!view->windowed || n >= kWindow) return ReadAt(view, raw, out, n, got);
  Window* window = WindowWith(view, raw, n);
  if (window != nullptr) HandTo(view, *window);
  if (window == nullptr) {
    bool reads_on = false;
    for (const Window& w : view->windows) {
      reads_on = reads_on || (raw >= w.at && raw - w.at <= w.bytes.size() && !w.bytes.empty());
    }
    // The older window is filled from the start of this read, so that a read across a
    // window's end does not take two fills, and one at its start again none.
    view->current = 1 - view->current;
    window = &view->windows[view->current];
    const uint64_t fill = reads_on ? kWindow : std::max(n, kJumpFill);
    window->bytes.reserve(kWindow);
    window->bytes.resize(fill);
    uint64_t filled = 0;
    const bool read =
        ReadAt(view, raw, window->bytes.data(), std::min(fill, view->body - raw), &filled);
    window->bytes.resize(read ? filled : 0);
    window->at = raw;
    HandTo(view, *window);
    if (!read) return false;
  }
  *got = std::min<uint64_t>(n, window->bytes.size() - (raw - window->at));
  std::memcpy(out, window->bytes.data() + (raw - window->at), *got);
  return true;
}

void ApplyPatches(const ZipView* view, uint64_t raw, uint8_t* out, uint64_t n) {
  const std::vector<Patch>& patches = view->patches;
  if (patches.empty() || raw >= patches.back().at + 4 || raw + n <= patches.front().at) return;
  auto it = std::lower_bound(patches.begin(), patches.end(), raw < 3 ? 0 : raw - 3,
                             [](const Patch& p, uint64_t at) { return p.at < at; });
  for (; it != patches.end() && it->at < raw + n; ++it) {
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t where = it->at + k;
      if (where >= raw && where < raw + n) {
        out[where - raw] = static_cast<uint8_t>(it->value >> (8 * k));
      }
    }
  }
}

// Finds the end records and lays out the view.
[[nodiscard]] bool Build(ZipView* view) {
  const zlib_filefunc64_def& inner = *view->inner;
  if (inner.zseek64_file(inner.opaque, view->stream, 0, ZLIB_FILEFUNC_SEEK_END) != 0) return false;
  const ZPOS64_T file_size = inner.ztell64_file(inner.opaque, view->stream);
  if (file_size == static_cast<ZPOS64_T>(-1)) return false;
  view->inner_position = file_size;
  EndRecords end;
  if (!LocateEndRecords(view, file_size, &end)) return false;
  CollectPatches(view, end.position - end.directory_size, end.position);

  // minizip does not find end records at offset 0; a leading byte moves them (and, through the
  // bytes minizip then counts before the archive, every offset with them).
  view->pad = end.position == 0 ? 1 : 0;
  view->body = end.position;
  uint8_t* p = view->tail;
  p = Put32(p, kZip64EndSignature);
  p = Put64(p, kZip64EndSize - 12);
  p = Put16(p, 45);  // version made by
  p = Put16(p, 45);  // version needed
  p = Put32(p, 0);   // this disk
  p = Put32(p, 0);   // disk of the central directory
  p = Put64(p, end.entries);
  p = Put64(p, end.entries);
  p = Put64(p, end.directory_size);
  p = Put64(p, end.directory_offset);
  p = Put32(p, kZip64LocatorSignature);
  p = Put32(p, 0);
  p = Put64(p, view->pad + view->body);
  p = Put32(p, 1);  // disks in all
  p = Put32(p, kEndSignature);
  p = Put32(p, 0);
  p = Put32(p, kPlaceholder);
  p = Put32(p, kPlaceholder);
  p = Put32(p, kPlaceholder);
  Put16(p, 0);  // no comment
  view->size = view->pad + view->body + sizeof(view->tail);
  if (view->block != nullptr && view->patches.empty()) {
    view->hand = view->block;  // the body lies within the block
    view->hand_size = std::min(view->body, view->block_size);
  }
  return true;
}

[[nodiscard]] voidpf OpenView(const ZipViewSource* source, const void* filename, int mode) {
  const zlib_filefunc64_def* inner = &source->table;
  auto view = std::make_unique<ZipView>();
  voidpf stream = inner->zopen64_file(inner->opaque, filename, mode);
  if (stream == nullptr) return nullptr;
  view->source = const_cast<ZipViewSource*>(source);
  view->inner = inner;
  view->windowed = source->windowed;
  view->read_at = source->read_at;
  view->block = source->block;
  view->block_size = source->block_size;
  view->stream = stream;
  bool built = false;
  try {
    built = Build(view.get());
  } catch (const std::bad_alloc&) {
    inner->zclose_file(inner->opaque, stream);
    throw;
  }
  if (!built) {
    inner->zclose_file(inner->opaque, stream);
    return nullptr;
  }
  view->source->open_view = view.get();
  view->source->view_built = true;
  return view.release();
}

// minizip is C: nothing unwinds through it. A view that cannot be made for want of memory
// fails the open, noted as what it is.
voidpf ZCALLBACK ViewOpen(voidpf opaque, const void* filename, int mode) {
  try {
    return OpenView(static_cast<const ZipViewSource*>(opaque), filename, mode);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return nullptr;
  }
}

// Bytes already at hand for a read of n raw bytes at `raw` within the body: in a memory block,
// or in a window. Null when they must be read (or patched).
const uint8_t* AtHand(ZipView* view, uint64_t raw, uint64_t n) {
  if (view->hand != nullptr && raw >= view->hand_at && raw - view->hand_at <= view->hand_size &&
      n <= view->hand_size - (raw - view->hand_at)) {
    return view->hand + (raw - view->hand_at);
  }
  if (view->block != nullptr || !view->patches.empty()) return nullptr;
  if (raw >= view->body || n > view->body - raw) return nullptr;
  const Window* window = WindowWith(view, raw, n);
  if (window == nullptr) return nullptr;
  HandTo(view, *window);
  return window->bytes.data() + (raw - window->at);
}

uLong ReadView(voidpf stream, void* buffer, uLong n) {
  auto* view = static_cast<ZipView*>(stream);
  auto* out = static_cast<uint8_t*>(buffer);
  // minizip reads headers a byte at a time: the common case goes first.
  if (view->position >= view->pad) {
    const uint8_t* at_hand = AtHand(view, view->position - view->pad, n);
    if (at_hand != nullptr) {
      std::memcpy(out, at_hand, n);
      view->position += n;
      return n;
    }
  }
  uint64_t done = 0;
  while (done < n && view->position < view->size) {
    const uint64_t at = view->position;
    const uint64_t want = n - done;
    uint64_t got;
    if (at < view->pad) {
      got = std::min(want, view->pad - at);
      std::memset(out + done, 0, got);
    } else if (at - view->pad < view->body) {
      const uint64_t raw = at - view->pad;
      if (!ReadBody(view, raw, out + done, std::min(want, view->body - raw), &got)) {
        view->source->read_failed = true;
        break;
      }
      ApplyPatches(view, raw, out + done, got);
      if (got == 0) break;
    } else {
      const uint64_t in_tail = at - view->pad - view->body;
      got = std::min(want, sizeof(view->tail) - in_tail);
      std::memcpy(out + done, view->tail + in_tail, got);
    }
    done += got;
    view->position += got;
  }
  return static_cast<uLong>(done);
}

// A read whose window cannot be had fails short, noted as a want of memory.
uLong ZCALLBACK ViewRead(voidpf, voidpf stream, void* buffer, uLong n) {
  try {
    return ReadView(stream, buffer, n);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return 0;
  }
}

uLong ZCALLBACK ViewWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZCALLBACK ViewTell(voidpf, voidpf stream) {
  return static_cast<ZipView*>(stream)->position;
}

long ZCALLBACK ViewSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* view = static_cast<ZipView*>(stream);
  uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      view->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = view->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = view->size;
      break;
    default:
      return -1;
  }
  // A relative offset comes as an unsigned 64-bit value; read it as signed.
  const int64_t delta = static_cast<int64_t>(offset);
  if (delta < 0 ? base < static_cast<uint64_t>(0) - offset : base + offset < base) return -1;
  view->position = base + offset;
  return 0;
}

int ZCALLBACK ViewClose(voidpf, voidpf stream) {
  auto* view = static_cast<ZipView*>(stream);
  if (view->source->open_view == view) view->source->open_view = nullptr;
  int rc = view->inner->zclose_file(view->inner->opaque, view->stream);
  delete view;
  return rc;
}

int ZCALLBACK ViewError(voidpf, voidpf stream) {
  auto* view = static_cast<ZipView*>(stream);
  return view->inner->zerror_file(view->inner->opaque, view->stream);
}

}  // namespace

bool OpenFailedForMemory(ZipViewSource* source) {
  if (source->open_view != nullptr) {
    (void)ViewClose(nullptr, source->open_view);
    return true;
  }
  return source->view_built && !source->read_failed;
}

void FillZipViewFileFunc(zlib_filefunc64_def* table, const ZipViewSource* source) {
  table->zopen64_file = ViewOpen;
  table->zread_file = ViewRead;
  table->zwrite_file = ViewWrite;
  table->ztell64_file = ViewTell;
  table->zseek64_file = ViewSeek;
  table->zclose_file = ViewClose;
  table->zerror_file = ViewError;
  table->opaque = const_cast<ZipViewSource*>(source);
}

}  // namespace nimbix
