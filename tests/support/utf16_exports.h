// On Windows the exports take wchar_t text (NimbixChar16), while the tests build their UTF-16
// text as char16_t, the type of u"" literals and std::u16string on every platform. These
// overloads take char16_t text and pass it on unchanged: both are UTF-16 code units there.
// They are templates so that a null argument still picks the export itself. AsNimbix and AsU16
// turn the one pointer into the other where a test holds the exports' own pointer types
// (function pointers, handed-out blocks); they change nothing on POSIX.
#pragma once

#if defined(__cplusplus)

#include <type_traits>

#include "nimbix/nimbix.h"

namespace nimbix::test {

// Takes writable text, such as a buffer that an export fills. Only the pointer type changes, so
// the result refers to the caller's own storage and lives no longer than it.
inline NimbixChar16* AsNimbix(char16_t* text) {
  return reinterpret_cast<NimbixChar16*>(text);
}
// Keeps const, so u"" literals and c_str() results need no const_cast.
inline const NimbixChar16* AsNimbix(const char16_t* text) {
  return reinterpret_cast<const NimbixChar16*>(text);
}
// The way back, for a block that an export handed out: the address stays the same, so the result
// can still be given to whatever releases the block.
inline char16_t* AsU16(NimbixChar16* text) {
  return reinterpret_cast<char16_t*>(text);
}
inline const char16_t* AsU16(const NimbixChar16* text) {
  return reinterpret_cast<const char16_t*>(text);
}

}  // namespace nimbix::test

#endif

#if defined(_WIN32) && defined(__cplusplus)

// Equal sizes are what the casts below rest on: each code unit stays in its place, and a count of
// char16_t elements is also right for wchar_t.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text is wchar_t on Windows");

// Removes an overload from consideration unless T is exactly char16_t. Text that is already
// wchar_t therefore goes to the export, and so does the cast pointer inside each wrapper, which is
// why the wrappers do not call themselves.
template <typename T>
using Utf16Only = std::enable_if_t<std::is_same_v<T, char16_t>>;
// A second text argument takes its type from the first, so that it may be null.
template <typename T>
struct Utf16Same {
  using type = T;
};

// A char16_t pointer, const or not, gives T = char16_t and selects this overload. A bare nullptr
// gives no T, so the export is chosen; a char16_t pointer that happens to be null comes here and
// is passed on as null.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetCloudServer(NimbixSessionHandle session, const T* url) {
  return ::CloudQuerySetCloudServer(session, reinterpret_cast<const NimbixChar16*>(url));
}

// Only value decides between this overload and the export; session and option are the same in
// both.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetRequestHeaderOption(NimbixSessionHandle session, int32_t option,
                                                const T* value) {
  return ::CloudQuerySetRequestHeaderOption(session, option,
                                            reinterpret_cast<const NimbixChar16*>(value));
}

// The two size parts convert to each other implicitly, so swapping them would compile without an
// error; keep the order the same in the signature and in the call.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoFilePathAndSize(NimbixItemHandle item, const T* path,
                                                        int32_t size_high, uint32_t size_low) {
  return ::CloudQuerySetItemFileInfoFilePathAndSize(
      item, reinterpret_cast<const NimbixChar16*>(path), size_high, size_low);
}

// The leading :: names the global functions, and the cast then leaves the export as the only
// match.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoApkInfo(NimbixItemHandle item, const T* path) {
  return ::CloudQuerySetItemFileInfoApkInfo(item, reinterpret_cast<const NimbixChar16*>(path));
}

template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoApkInfoFileType(NimbixItemHandle item, const T* file_type) {
  return ::CloudQuerySetItemFileInfoApkInfoFileType(
      item, reinterpret_cast<const NimbixChar16*>(file_type));
}

template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoApkInfoExtString(NimbixItemHandle item, const T* text) {
  return ::CloudQuerySetItemFileInfoApkInfoExtString(item,
                                                     reinterpret_cast<const NimbixChar16*>(text));
}

// T comes from path alone, because sha1_hex goes through Utf16Same and takes no part in deduction.
// A test may therefore pass nullptr for sha1_hex, but path has to be a typed char16_t pointer for
// this overload to be found.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoTeloInfo(NimbixItemHandle item, const T* path,
                                                 int32_t size_high, uint32_t size_low,
                                                 const typename Utf16Same<T>::type* sha1_hex,
                                                 intptr_t reserved1, intptr_t reserved2) {
  return ::CloudQuerySetItemFileInfoTeloInfo(
      item, reinterpret_cast<const NimbixChar16*>(path), size_high, size_low,
      reinterpret_cast<const NimbixChar16*>(sha1_hex), reserved1, reserved2);
}

template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoTeloInfoExtString(NimbixItemHandle item, const T* text) {
  return ::CloudQuerySetItemFileInfoTeloInfoExtString(item,
                                                      reinterpret_cast<const NimbixChar16*>(text));
}

// The text comes last here and is still what selects the overload. data is a void pointer, so its
// type has no influence, and length goes through unchanged.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQuerySetItemFileInfoTeloInfoVeskBuf(NimbixItemHandle item, int32_t type,
                                                        const void* data, int32_t length,
                                                        const T* text) {
  return ::CloudQuerySetItemFileInfoTeloInfoVeskBuf(item, type, data, length,
                                                    reinterpret_cast<const NimbixChar16*>(text));
}

// The buffer is written to, so T* has no const: a pointer to const char16_t gives T = const
// char16_t, which Utf16Only refuses. count goes through as given, since 64 char16_t elements are
// also 64 wchar_t elements.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQueryGetItemFileInfoTrojanName(NimbixItemHandle item, T* buffer, int32_t count,
                                                   int32_t* length) {
  return ::CloudQueryGetItemFileInfoTrojanName(item, reinterpret_cast<NimbixChar16*>(buffer), count,
                                               length);
}

// A bare nullptr for buffer reaches the export directly, with the same count and length arguments.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQueryGetItemFileInfoSoftClass(NimbixItemHandle item, T* buffer, int32_t count,
                                                  int32_t* length) {
  return ::CloudQueryGetItemFileInfoSoftClass(item, reinterpret_cast<NimbixChar16*>(buffer), count,
                                              length);
}

// length is passed as the caller's own pointer, so what the export stores there is seen by the
// test without a copy.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQueryGetItemFileInfoExtInfo(NimbixItemHandle item, T* buffer, int32_t count,
                                                int32_t* length) {
  return ::CloudQueryGetItemFileInfoExtInfo(item, reinterpret_cast<NimbixChar16*>(buffer), count,
                                            length);
}

template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQueryGetItemFileInfoDesc(NimbixItemHandle item, T* buffer, int32_t count,
                                             int32_t* length) {
  return ::CloudQueryGetItemFileInfoDesc(item, reinterpret_cast<NimbixChar16*>(buffer), count,
                                         length);
}

// Only path needs a cast. finger_print is passed on as the caller's pointer, so a block stored
// there arrives untouched and this wrapper neither copies nor frees it.
template <typename T, typename = Utf16Only<T>>
inline int32_t CloudQueryCalcFileMfSha1AndFingerprintW(const T* path, uint8_t* sha1,
                                                       uint32_t sha1_size, uint8_t** finger_print,
                                                       int32_t* finger_print_length) {
  return ::CloudQueryCalcFileMfSha1AndFingerprintW(reinterpret_cast<const NimbixChar16*>(path),
                                                   sha1, sha1_size, finger_print,
                                                   finger_print_length);
}

// The path selects the overload, so a test that passes only apk_buffer, with nullptr as the path,
// calls the export itself.
template <typename T, typename = Utf16Only<T>>
inline int32_t ApkGetApkAndroidManifestData(const T* apk_path, const void* apk_buffer,
                                            int32_t apk_buffer_length, uint8_t** data,
                                            int32_t* length) {
  return ::ApkGetApkAndroidManifestData(reinterpret_cast<const NimbixChar16*>(apk_path), apk_buffer,
                                        apk_buffer_length, data, length);
}

template <typename T, typename = Utf16Only<T>>
inline int32_t InitTavrixNetBaseDll(const T* path) {
  return ::InitTavrixNetBaseDll(reinterpret_cast<const NimbixChar16*>(path));
}

// One pointer serves whatever set asks for, so it is not const. A u"" literal does not match this
// overload; pass a writable char16_t array or string data.
template <typename T, typename = Utf16Only<T>>
inline int32_t GetOrSetCurrentBaseUrl(T* text, int32_t count, int32_t which, int32_t set) {
  return ::GetOrSetCurrentBaseUrl(reinterpret_cast<NimbixChar16*>(text), count, which, set);
}

// value is text whatever id is; the wrapper does not look at id and hands back the export's
// result.
template <typename T, typename = Utf16Only<T>>
inline int32_t SoUploadSetOption(NimbixUploadHandle upload, int32_t id, const T* value) {
  return ::SoUploadSetOption(upload, id, reinterpret_cast<const NimbixChar16*>(value));
}

// The cast makes no copy, so the text has to stay valid for as long as the export itself requires.
template <typename T, typename = Utf16Only<T>>
inline int32_t SoUploadSetPath(NimbixUploadHandle upload, const T* path) {
  return ::SoUploadSetPath(upload, reinterpret_cast<const NimbixChar16*>(path));
}

template <typename T, typename = Utf16Only<T>>
inline int32_t SoUploadSetUsingMemFileAlias(NimbixUploadHandle upload, const T* alias) {
  return ::SoUploadSetUsingMemFileAlias(upload, reinterpret_cast<const NimbixChar16*>(alias));
}

template <typename T, typename = Utf16Only<T>>
inline int32_t SoUploadSetTokenServer(NimbixUploadHandle upload, const T* url) {
  return ::SoUploadSetTokenServer(upload, reinterpret_cast<const NimbixChar16*>(url));
}

// enable stands before url and is not deduced, so a call with nullptr as url goes to the export
// whatever enable is.
template <typename T, typename = Utf16Only<T>>
inline int32_t SoUploadSetTokenUploadApkUrl(NimbixUploadHandle upload, int32_t enable,
                                            const T* url) {
  return ::SoUploadSetTokenUploadApkUrl(upload, enable, reinterpret_cast<const NimbixChar16*>(url));
}

#endif
