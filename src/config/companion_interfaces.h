// The interfaces of the host product's companion modules, as the library calls them and as
// the stand-ins in tools/companions implement them. Objects are reference counted and their
// tables open with query-interface, add-reference and release; the layout of each table is
// part of the contract between separately built modules, so slots are never reordered and
// interfaces carry no virtual destructor (that would add slots). Self-contained: only
// standard headers, because the stand-ins do not link the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nimbix {

// Result of a companion operation: 0 (or any non-negative value) is success.
using HRESULT = int32_t;

constexpr HRESULT kS_OK = 0;
constexpr HRESULT kE_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kE_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// The protected-file reader's answer for a file that is not there.
constexpr HRESULT kE_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);

// A 16-byte interface identifier.
struct InterfaceId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(InterfaceId) == 16, "interface identifiers are 16 bytes");

inline bool operator==(const InterfaceId& a, const InterfaceId& b) {
  return std::memcmp(&a, &b, sizeof(InterfaceId)) == 0;
}
inline bool operator!=(const InterfaceId& a, const InterfaceId& b) {
  return !(a == b);
}

constexpr InterfaceId kIID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {24a13e87-29b5-485f-a314-014b6e755c1a}
constexpr InterfaceId kIID_IMachineIdProvider = {
    0x24a13e87, 0x29b5, 0x485f, {0xa3, 0x14, 0x01, 0x4b, 0x6e, 0x75, 0x5c, 0x1a}};
// {d5d02a7f-2048-48b7-a423-6c583d12ac52}
constexpr InterfaceId kIID_IXmlDocument = {
    0xd5d02a7f, 0x2048, 0x48b7, {0xa4, 0x23, 0x6c, 0x58, 0x3d, 0x12, 0xac, 0x52}};
// {07e0b891-32d7-4368-ae7b-f627358745bb}
constexpr InterfaceId kIID_IProtectedFileReader = {
    0x07e0b891, 0x32d7, 0x4368, {0xae, 0x7b, 0xf6, 0x27, 0x35, 0x87, 0x45, 0xbb}};

// The system-string type of the XML interface: UTF-16 text with its length in bytes stored
// in the four bytes before the first character and a terminator after the last. The pointer
// is to the first character, so a system string also reads as a plain terminated string.
// Both sides allocate and free with the C library's allocator, which the process shares.
using SysString = char16_t*;

// A new system string holding the n units at text (null text gives n zero units); null when
// memory is exhausted.
inline SysString SysStringAlloc(const char16_t* text, size_t n) {
  if (n > (UINT32_MAX - 8) / 2) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(4 + (n + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(n * sizeof(char16_t));
  std::memcpy(block, &bytes, 4);
  auto* chars = reinterpret_cast<char16_t*>(block + 4);
  if (text != nullptr) {
    std::memcpy(chars, text, n * sizeof(char16_t));
  } else {
    std::memset(chars, 0, n * sizeof(char16_t));
  }
  chars[n] = u'\0';
  return chars;
}

// Length in UTF-16 units of a system string (0 for null).
inline size_t SysStringLength(const char16_t* s) {
  if (s == nullptr) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(s) - 4, 4);
  return bytes / sizeof(char16_t);
}

// Releases a system string; null is ignored.
inline void SysStringFree(SysString s) {
  if (s != nullptr) std::free(reinterpret_cast<uint8_t*>(s) - 4);
}

// Base of every factory-made object.
class IUnknownObject {
 public:
  [[nodiscard]] virtual HRESULT QueryInterface(const InterfaceId& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknownObject() = default;
};

// Machine identifier of this computer (object factory).
class IMachineIdProvider : public IUnknownObject {
 public:
  // Writes the identifier, terminated, into buffer (capacity in UTF-16 units); 0 on success.
  [[nodiscard]] virtual HRESULT GetMachineId(char16_t* buffer, uint32_t capacity) = 0;

 protected:
  ~IMachineIdProvider() = default;
};

// An XML document and its nodes share one table (object factory).
class IXmlNode : public IUnknownObject {
 public:
  // The text of the node and its descendants as a new system string the caller frees.
  [[nodiscard]] virtual HRESULT GetText(SysString* text) = 0;
  // The first node an XPath expression selects, relative to this node; 0 with a non-null
  // node on success.
  [[nodiscard]] virtual HRESULT SelectSingleNode(SysString xpath, IXmlNode** node) = 0;
  // Parses text as the whole document; *parsed is nonzero when a document was parsed.
  [[nodiscard]] virtual HRESULT LoadXml(SysString text, int32_t* parsed) = 0;

 protected:
  ~IXmlNode() = default;
};

// Reader of the host product's protected data files (utility module).
class IProtectedFileReader : public IUnknownObject {
 public:
  // Reads a file's text as UTF-16 units (no byte-order mark); *length is in bytes. The five
  // trailing arguments are reserved and passed as 0. Non-negative on success.
  [[nodiscard]] virtual HRESULT ReadFile(const char16_t* path, uint8_t** buffer, uint64_t* length,
                                         int32_t reserved1, int32_t reserved2, int32_t reserved3,
                                         int32_t reserved4, int32_t reserved5) = 0;
  // Releases a buffer ReadFile returned; null is ignored.
  virtual void FreeBuffer(uint8_t* buffer) = 0;

 protected:
  ~IProtectedFileReader() = default;
};

// Localisation object from the localisation module's CreateLingua; not reference counted
// beyond its single owner, release comes first in its table.
class ILingua {
 public:
  virtual void Release() = 0;
  // The product's current language id.
  virtual int32_t CurrentLanguageId() = 0;
  // Binds the object to the product folder that holds the localisation module; nonzero on
  // success.
  [[nodiscard]] virtual int32_t Initialize(const char16_t* product_folder) = 0;
  // Writes the folder of a language, terminated, into buffer (capacity in UTF-16 units);
  // nonzero on success.
  [[nodiscard]] virtual int32_t LanguageFolder(int32_t language_id, char16_t* buffer,
                                               uint32_t capacity) = 0;

 protected:
  ~ILingua() = default;
};

// Entry points of the companion modules.
extern "C" {
typedef HRESULT (*CompanionCreateObjectFn)(const InterfaceId* iid, void** object);
typedef HRESULT (*CompanionInitLibsFn)(void* reserved);
typedef int32_t (*CompanionCreateLinguaFn)(ILingua** object);
}

constexpr const char kCreateObjectSymbol[] = "CreateObject";
constexpr const char kInitLibsSymbol[] = "InitLibs";
constexpr const char kCreateLinguaSymbol[] = "CreateLingua";

// Base names of the modules; the platform layer maps them to file names.
constexpr const char kBaseModuleName[] = "Tavrixbase64";
constexpr const char kConfModuleName[] = "Tavrixconf64";
constexpr const char kUtilModuleName[] = "TavrixUtil64";
constexpr const char kLinguaModuleName[] = "lingua64";

}  // namespace nimbix
