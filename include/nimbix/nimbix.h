/*
 * Nimbix: the C interface of libNimbix.so.
 *
 * Conventions shared by every export:
 * - Exports return 1 for success and 0 for failure unless their comment says otherwise; ids,
 *   levels, scores, sizes and error codes read -1 for a null handle; create functions return
 *   null when memory is exhausted. No exception crosses an export.
 * - Text enters as NUL-terminated UTF-16 (NimbixChar16). A text pointer whose value is below
 *   0x10000 is taken as a string-resource number; the library has no string table, so it reads
 *   as empty text.
 * - Text getters take a buffer, its size in characters and an out length: a null buffer reports
 *   the length (without the terminator) and returns 0; otherwise the text is copied, cut to the
 *   buffer and terminated.
 * - The host owns every handle it created and releases it with the matching destroy export.
 *   Blocks the library allocates for the host are released with ApkFreeData. Memory the host
 *   lends (file bytes, digests) is borrowed and must outlive the calls that use it.
 * - Sessions, items, item arrays and upload contexts are not locked: one thread at a time each.
 */
#ifndef NIMBIX_NIMBIX_H_
#define NIMBIX_NIMBIX_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
#elif !defined(__cplusplus)
#include <uchar.h>
#endif

#if defined(_WIN32)
#if defined(NIMBIX_BUILDING_LIBRARY)
#define NIMBIX_API __declspec(dllexport)
#else
#define NIMBIX_API __declspec(dllimport)
#endif
#elif defined(NIMBIX_BUILDING_LIBRARY)
#define NIMBIX_API __attribute__((visibility("default")))
#else
#define NIMBIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-16 code unit: wchar_t on Windows, char16_t elsewhere. */
#if defined(_WIN32)
typedef wchar_t NimbixChar16;
#else
typedef char16_t NimbixChar16;
#endif

/* ---- Constants --------------------------------------------------------------------------- */

/* Base-URL slots of GetOrSetCurrentBaseUrl. */
#define NIMBIX_BASE_URL_QUERY 0  /* cloud query endpoint */
#define NIMBIX_BASE_URL_TOKEN 1  /* upload-token endpoint */
#define NIMBIX_BASE_URL_UPLOAD 2 /* direct-upload endpoint (upload mode 4) */

/* Request-header option numbers of CloudQuerySetRequestHeaderOption (1 to 13) and, except 3
 * and 13, of SoUploadSetOption. */
#define NIMBIX_HEADER_OPTION_1 1      /* text */
#define NIMBIX_HEADER_OPTION_2 2      /* number */
#define NIMBIX_HEADER_OPTION_3 3      /* number; the upload family ignores it */
#define NIMBIX_HEADER_OPTION_4 4      /* text */
#define NIMBIX_HEADER_OPTION_5 5      /* text */
#define NIMBIX_HEADER_OPTION_6 6      /* text */
#define NIMBIX_HEADER_OPTION_7 7      /* text */
#define NIMBIX_HEADER_OPTION_8 8      /* text */
#define NIMBIX_HEADER_OPTION_9 9      /* number */
#define NIMBIX_HEADER_LANGUAGE 10     /* text, "zh_CN" by default */
#define NIMBIX_HEADER_PRODUCT_NAME 11 /* text */
#define NIMBIX_HEADER_EXTRA_JSON 12   /* text */
#define NIMBIX_HEADER_CLIENT_TAG 13   /* text, "cs:1" by default; query family only */

/* Option ids of SoUploadSetOption beyond the header options 1 to 12. */
#define NIMBIX_UPLOAD_OPTION_TOKEN_SERVER 801   /* text: upload-token URL */
#define NIMBIX_UPLOAD_OPTION_UPLOAD_TIMEOUT 802 /* number: upload time limit, ms (30000) */
#define NIMBIX_UPLOAD_OPTION_TOKEN_TIMEOUT 803  /* number: token time limit, ms (5000) */
#define NIMBIX_UPLOAD_OPTION_MODE 804           /* number: upload mode (3) */
#define NIMBIX_UPLOAD_OPTION_PACKAGE_DIR 805    /* text: folder for chunks of 16 KiB or more */
#define NIMBIX_UPLOAD_OPTION_MACHINE_ID 806     /* text: the header's machine identifier */
#define NIMBIX_UPLOAD_OPTION_APK_NUMBER 809     /* number: APK extra number */
#define NIMBIX_UPLOAD_OPTION_APK_TEXT_1 810     /* text: APK extra texts 1 to 4 (810-813) */
#define NIMBIX_UPLOAD_OPTION_APK_TEXT_2 811
#define NIMBIX_UPLOAD_OPTION_APK_TEXT_3 812
#define NIMBIX_UPLOAD_OPTION_APK_TEXT_4 813
#define NIMBIX_UPLOAD_OPTION_DIRECT_URL 814 /* text: direct-upload URL */

/* Upload modes (NIMBIX_UPLOAD_OPTION_MODE): any other value uploads a plain file through the
 * token exchange. */
#define NIMBIX_UPLOAD_MODE_APK 3    /* an APK through the token exchange, with its APK facts */
#define NIMBIX_UPLOAD_MODE_DIRECT 4 /* the whole file to the direct-upload URL */

/* Overall result of SoUploadDoUpload. */
#define NIMBIX_UPLOAD_OK 0
#define NIMBIX_UPLOAD_FAILED (-1)      /* token exchange failed, or the answer reported an error */
#define NIMBIX_UPLOAD_NO_SOURCE (-2)   /* source missing, empty or unreadable, or chunk past end */
#define NIMBIX_UPLOAD_CANCELLED (-5)   /* SoUploadCancel */
#define NIMBIX_UPLOAD_POST_FAILED (-8) /* unreachable, time limit or HTTP error */
#define NIMBIX_UPLOAD_DIGEST_FAILED (-9)   /* a digest of the data could not be computed */
#define NIMBIX_UPLOAD_CHUNK_ZERO (-11)     /* the token answer named chunk 0 */
#define NIMBIX_UPLOAD_BUILD_FAILED (-12)   /* the request could not be built */
#define NIMBIX_UPLOAD_PACKAGE_FAILED (-15) /* the chunk could not be packaged */

/* Opaque handles, one type per kind. */
typedef struct NimbixSessionObject* NimbixSessionHandle;     /* query session */
typedef struct NimbixItemObject* NimbixItemHandle;           /* query item */
typedef struct NimbixItemArrayObject* NimbixItemArrayHandle; /* array of item copies */
typedef struct NimbixUploadObject* NimbixUploadHandle;       /* upload context */

/* ---- Query session ---------------------------------------------------------------------- */

/* Creates a query session that posts to the current query base URL. Null when out of memory.
 * The caller owns it and releases it with CloudQueryDestroy. */
NIMBIX_API NimbixSessionHandle CloudQueryCreate(void);

/* Releases a session and everything it owns. 1; 0 for a null session. */
NIMBIX_API int32_t CloudQueryDestroy(NimbixSessionHandle session);

/* Asks a running or later query of the session to stop; may be called from any thread.
 * 1; 0 for a null session. */
NIMBIX_API int32_t CloudQueryCancel(NimbixSessionHandle session);

/* Replaces the session's server URL. 0 for a null session or a null or empty URL (the previous
 * URL is kept). */
NIMBIX_API int32_t CloudQuerySetCloudServer(NimbixSessionHandle session, const NimbixChar16* url);

/* Sets request-header option 1 to 13 of the session. 0 for any other option number, a null
 * session or a null value. */
NIMBIX_API int32_t CloudQuerySetRequestHeaderOption(NimbixSessionHandle session, int32_t option,
                                                    const NimbixChar16* value);

/* Runs one blocking query of every item in the array (bounded by timeout_ms) and writes the
 * verdicts into the array's items. Number of items after a successful round trip; -1 when the
 * request cannot be built, sent or understood; 0 for a null session or array. */
NIMBIX_API int32_t CloudQueryNetQuery(NimbixSessionHandle session, NimbixItemArrayHandle array,
                                      int32_t timeout_ms);

/* Error code of the last response header parsed by the session (0 before any); -1 for a null
 * session. */
NIMBIX_API int32_t CloudQueryGetQueryError(NimbixSessionHandle session);

/* ---- Item array ------------------------------------------------------------------------- */

/* Creates an empty item array; null when out of memory. Released with
 * CloudQueryDestroyItemArray. */
NIMBIX_API NimbixItemArrayHandle CloudQueryCreateItemArray(void);

/* Releases the array and every item copy in it. 1; 0 for a null array. */
NIMBIX_API int32_t CloudQueryDestroyItemArray(NimbixItemArrayHandle array);

/* Appends a copy of the item; the host keeps owning its own item. 0 when either handle is
 * null. */
NIMBIX_API int32_t CloudQueryAppendItemArray(NimbixItemArrayHandle array, NimbixItemHandle item);

/* Number of items in the array; -1 for a null array. */
NIMBIX_API int32_t CloudQueryGetItemArraySize(NimbixItemArrayHandle array);

/* Borrowed handle of the item at index, valid until the array is destroyed or grows; never
 * pass it to CloudQueryDestroyQueryItem. Null for a null array or an index out of range. */
NIMBIX_API NimbixItemHandle CloudQueryGetItemHandleFromItemArray(NimbixItemArrayHandle array,
                                                                 int32_t index);

/* ---- Query item: lifetime and request fields -------------------------------------------- */

/* Creates an empty item; null when out of memory. Released with CloudQueryDestroyQueryItem. */
NIMBIX_API NimbixItemHandle CloudQueryCreateQueryItem(void);

/* Releases an item the host created. 1; 0 for a null item. */
NIMBIX_API int32_t CloudQueryDestroyQueryItem(NimbixItemHandle item);

/* Stores the item's query type. 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemQueryType(NimbixItemHandle item, int32_t value);

/* Stores the item's query flag (widened with its sign). 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemQueryFlag(NimbixItemHandle item, int32_t value);

/* Stores the file path (when not null) and, when size_high >= 0, the 64-bit file size
 * size_high * 2^32 + size_low. 1; 0 for a null item or a path that cannot be converted. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoFilePathAndSize(NimbixItemHandle item,
                                                            const NimbixChar16* path,
                                                            int32_t size_high, uint32_t size_low);

/* Writes both file-size halves without a sign test (the item has no separate query-flags
 * field). 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoQueryFlags(NimbixItemHandle item, int32_t high,
                                                       uint32_t low);

/* Stores the item's scan type. 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoScanType(NimbixItemHandle item, int32_t value);

/* Makes the item read its file from memory (use_mem nonzero) or from its path. The data is
 * borrowed, not copied. 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemUseFileOrMem(NimbixItemHandle item, int32_t use_mem,
                                                 const void* data, int32_t length);

/* Lends the item a caller-computed 20-byte SHA-1 for a memory file (the pointer is kept, not
 * the bytes). 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemCustomSha1WhenUseMemFile(NimbixItemHandle item,
                                                             const uint8_t* sha1);

/* Lends the item a caller-computed 20-byte SHA-1 and signing-certificate fingerprint block
 * (borrowed pointers). 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemCustomSha1AndCustomFingerPrint(NimbixItemHandle item,
                                                                   const uint8_t* sha1,
                                                                   const uint8_t* finger_print,
                                                                   int32_t finger_print_length);

/* ---- Query item: APK part --------------------------------------------------------------- */

/* Stores the APK part's file path; a null path changes nothing and returns 1. 0 for a null
 * item, a failed conversion or when the APK part cannot be created. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoApkInfo(NimbixItemHandle item,
                                                    const NimbixChar16* path);

/* Stores the APK part's id (each query replaces it). 0 for a null item or when the APK part
 * cannot be created. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoApkInfoID(NimbixItemHandle item, int32_t id);

/* Stores the APK part's file type ("apk" or "elf"). 0 for a null item or type, a failed
 * conversion, or when the APK part cannot be created. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoApkInfoFileType(NimbixItemHandle item,
                                                            const NimbixChar16* file_type);

/* Stores the APK part's extra string. 0 for a null item or text, a failed conversion, or when
 * the APK part cannot be created. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoApkInfoExtString(NimbixItemHandle item,
                                                             const NimbixChar16* text);

/* ---- Query item: Telo part -------------------------------------------------------------- */

/* Fills the Telo part: path (may be null), 64-bit size when size_high >= 0, and the SHA-1 from
 * the first 40 hexadecimal characters of sha1_hex (may be null). 0 for a null item, a nonzero
 * reserved argument, or when the item has no Telo part afterwards. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoTeloInfo(NimbixItemHandle item,
                                                     const NimbixChar16* path, int32_t size_high,
                                                     uint32_t size_low,
                                                     const NimbixChar16* sha1_hex,
                                                     intptr_t reserved1, intptr_t reserved2);

/* Stores the Telo part's id (each query replaces it). 0 for a null item or when the Telo part
 * cannot be created. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoTeloInfoID(NimbixItemHandle item, int32_t id);

/* Stores the Telo part's extra string. 0 for a null item or text, a failed conversion, or when
 * the Telo part cannot be created. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoTeloInfoExtString(NimbixItemHandle item,
                                                              const NimbixChar16* text);

/* Stores the Telo engine's buffer (length bytes copied from data, when not null), its text
 * (when not null) and its type. 0 for a null item or when the item has no Telo part
 * afterwards. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoTeloInfoVeskBuf(NimbixItemHandle item, int32_t type,
                                                            const void* data, int32_t length,
                                                            const NimbixChar16* text);

/* Replaces the APK part (reset_apk nonzero) and/or the Telo part (reset_telo nonzero) by new
 * empty ones, so the item can be reused for another file. 1; 0 for a null item. */
NIMBIX_API int32_t CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(NimbixItemHandle item,
                                                                     int32_t reset_apk,
                                                                     int32_t reset_telo);

/* ---- Query item: results ---------------------------------------------------------------- */

/* Writes the size halves where the out pointers are not null and returns the item's UTF-8
 * path, owned by the item and valid until the path changes or the item is destroyed. Null for a
 * null item. */
NIMBIX_API const char* CloudQueryGetItemFileNameAndSize(NimbixItemHandle item, int32_t* size_high,
                                                        uint32_t* size_low);

/* Malware name by the text-getter rule: 1 after a copy into buffer (count characters);
 * 0 for a size query (null buffer, length reported) or a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoTrojanName(NimbixItemHandle item, NimbixChar16* buffer,
                                                       int32_t count, int32_t* length);

/* Software class; as CloudQueryGetItemFileInfoTrojanName. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoSoftClass(NimbixItemHandle item, NimbixChar16* buffer,
                                                      int32_t count, int32_t* length);

/* Extra information; as CloudQueryGetItemFileInfoTrojanName. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoExtInfo(NimbixItemHandle item, NimbixChar16* buffer,
                                                    int32_t count, int32_t* length);

/* Description; as CloudQueryGetItemFileInfoTrojanName. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoDesc(NimbixItemHandle item, NimbixChar16* buffer,
                                                 int32_t count, int32_t* length);

/* Writes the verdict level (-1 before any verdict) and sub-level where the out pointers are not
 * null. 1; 0 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoNetLevel(NimbixItemHandle item, int32_t* level,
                                                     int32_t* sub_level);

/* The can-delete value (0 or 1); 0 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoCanDelete(NimbixItemHandle item);

/* The can-replace value; 0 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoCanReplace(NimbixItemHandle item);

/* Response id of the APK part (the echo of its query id); -1 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoApkInfoDownID(NimbixItemHandle item);

/* Whether the service wants the APK uploaded, 0 or 1; 0 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoApkInfoUploadFlag(NimbixItemHandle item);

/* Response id of the Telo part; -1 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoTeloInfoDownID(NimbixItemHandle item);

/* Telo level; -1 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoTeloInfoLevel(NimbixItemHandle item);

/* Telo score; -1 for a null item. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoTeloInfoScore(NimbixItemHandle item);

/* Delivers Telo property 1 (sub-level, written to the int32_t that out points at) or 2 to 5
 * (soft class, malware name, auxiliary text, extra information: a new NUL-terminated
 * NimbixChar16 block stored through out, which points at a NimbixChar16* variable; the host
 * releases it with ApkFreeData). 1 when delivered; 0 for an absent field, another property
 * number, a failed conversion, a null item or a null out. */
NIMBIX_API int32_t CloudQueryGetItemFileInfoTeloInfoDownProperty(NimbixItemHandle item,
                                                                 int32_t property, void* out);

/* ---- APK inspection --------------------------------------------------------------------- */

/* Computes an in-memory APK's manifest SHA-1 (at most sha1_size of its 20 bytes are written)
 * and its signing-certificate fingerprint block, stored through finger_print with its length in
 * finger_print_length; the host releases the block with ApkFreeData. 1 on success; 0 on failure
 * or when any argument is null or zero. */
NIMBIX_API int32_t CloudQueryCalcBufferMfSha1AndFingerprint(const void* apk, int32_t apk_length,
                                                            uint8_t* sha1, uint32_t sha1_size,
                                                            uint8_t** finger_print,
                                                            int32_t* finger_print_length);

/* As CloudQueryCalcBufferMfSha1AndFingerprint for the APK file at path. */
NIMBIX_API int32_t CloudQueryCalcFileMfSha1AndFingerprintW(const NimbixChar16* path, uint8_t* sha1,
                                                           uint32_t sha1_size,
                                                           uint8_t** finger_print,
                                                           int32_t* finger_print_length);

/* Hands out the raw bytes of the APK's root AndroidManifest.xml, read from apk_path when it is
 * not null, otherwise from apk_buffer. *data must be null and *length 0 on entry; on success
 * *data is a new block of *length content bytes followed by 4 zero bytes, released with
 * ApkFreeData. 1 on success; 0 on failure (outputs untouched, except *data null when the block
 * cannot be allocated). */
NIMBIX_API int32_t ApkGetApkAndroidManifestData(const NimbixChar16* apk_path,
                                                const void* apk_buffer, int32_t apk_buffer_length,
                                                uint8_t** data, int32_t* length);

/* Releases a block the library handed out (fingerprints, manifest data, Telo properties).
 * 1; 0 for null. */
NIMBIX_API int32_t ApkFreeData(void* data);

/* ---- Network library and base URLs ------------------------------------------------------ */

/* Loads and initialises the host product's network library from its full path (once per
 * process; a failed load is final) and reloads the URL configuration. 1 when the library is
 * loaded (now or earlier); 0 for a null path, a path that does not exist or a failed load. */
NIMBIX_API int32_t InitTavrixNetBaseDll(const NimbixChar16* path);

/* Reads (set == 0) base-URL slot `which` (0 query, 1 upload token, 2 direct upload) into text,
 * at most count - 1 characters and a NUL, or stores (set != 0) the NUL-terminated text into
 * it. 1 on success (a cut or a negative count on read is not reported); 0 for a null text, a
 * read with count 0, or `which` outside 0 to 2. */
NIMBIX_API int32_t GetOrSetCurrentBaseUrl(NimbixChar16* text, int32_t count, int32_t which,
                                          int32_t set);

/* ---- Upload ----------------------------------------------------------------------------- */

/* Creates an upload context with the current upload-token and direct-upload base URLs; null
 * when out of memory. Released with SoUploadDestroy. */
NIMBIX_API NimbixUploadHandle SoUploadCreate(void);

/* Releases an upload context; never while SoUploadDoUpload runs on it. 1; 0 for null. */
NIMBIX_API int32_t SoUploadDestroy(NimbixUploadHandle upload);

/* Applies upload option id with its text or numeric value; unknown ids are accepted and
 * ignored. 1; 0 for a null context or value, or when the value cannot be stored. */
NIMBIX_API int32_t SoUploadSetOption(NimbixUploadHandle upload, int32_t id,
                                     const NimbixChar16* value);

/* Cancels the context's uploads for good, also one running on another thread. 1; 0 for
 * null. */
NIMBIX_API int32_t SoUploadCancel(NimbixUploadHandle upload);

/* Makes the context upload from memory (use nonzero) instead of its path. The block is
 * borrowed and must stay unchanged until SoUploadDoUpload returns. 1; 0 for null. */
NIMBIX_API int32_t SoUploadSetUsingMemoryBuffer(NimbixUploadHandle upload, int32_t use,
                                                const void* data, int32_t length);

/* Runs the whole upload on the calling thread and writes the overall result, the last token
 * result, whether an upload was wanted, the last upload result and the last service code to the
 * pointers that are not null. 1; 0 for a null context (nothing written). */
NIMBIX_API int32_t SoUploadDoUpload(NimbixUploadHandle upload, int32_t* result,
                                    int32_t* token_result, int32_t* upload_wanted,
                                    int32_t* upload_result, int32_t* service_code);

/* Stores the path of the file to upload. 0 for a null context or path, or when it cannot be
 * stored. */
NIMBIX_API int32_t SoUploadSetPath(NimbixUploadHandle upload, const NimbixChar16* path);

/* Stores the name that stands for the memory block towards the service (at most 499 bytes are
 * kept). 0 for a null context or alias. */
NIMBIX_API int32_t SoUploadSetUsingMemFileAlias(NimbixUploadHandle upload,
                                                const NimbixChar16* alias);

/* Replaces the upload-token server URL (an empty text too). 0 for a null context or URL. */
NIMBIX_API int32_t SoUploadSetTokenServer(NimbixUploadHandle upload, const NimbixChar16* url);

/* While enable is nonzero, url replaces the upload URL each token answer supplies. 0 for a null
 * context or URL. */
NIMBIX_API int32_t SoUploadSetTokenUploadApkUrl(NimbixUploadHandle upload, int32_t enable,
                                                const NimbixChar16* url);

/* Writes the error code of the last decoded token answer (-1 before any) to code when it is
 * not null. 1; 0 for a null context. */
NIMBIX_API int32_t SoUploadGetErrorCode(NimbixUploadHandle upload, int32_t* code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NIMBIX_NIMBIX_H_ */
