// The SoUpload family: argument checks, conversion of the host's UTF-16 texts to the thread's
// ANSI code page, and forwarding to the upload context.
#include <memory>
#include <new>
#include <string>

#include "api/export_guard.h"
#include "api/handles.h"
#include "api/text_arguments.h"
#include "nimbix/nimbix.h"
#include "upload/so_uploader.h"

using nimbix::CSoUploader;
using nimbix::FromHandle;
using nimbix::Guarded;
using nimbix::TextArgumentToAnsi;

extern "C" {

// The nothrow form of new turns a failed allocation into a null pointer instead of an exception,
// so the caller has to test the handle before using it.
NimbixUploadHandle SoUploadCreate(void) {
  return Guarded<NimbixUploadHandle>(
      nullptr, [] { return nimbix::ToHandle(new (std::nothrow) CSoUploader()); });
}

// Ends the life of the handle: once this has returned 1, passing the same value to any call here
// would reach a deleted object. A null handle gives 0, as nothing was destroyed.
int32_t SoUploadDestroy(NimbixUploadHandle upload) {
  if (upload == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    delete FromHandle(upload);
    return 1;
  });
}

// The text is converted before the context is touched, so a conversion that fails returns 0 and
// leaves the option as it was. The id is passed on unchecked, and 1 says only that SetOption was
// called with it.
int32_t SoUploadSetOption(NimbixUploadHandle upload, int32_t id, const NimbixChar16* value) {
  if (upload == nullptr || value == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string text;
    if (!TextArgumentToAnsi(value, &text)) return 0;
    FromHandle(upload)->SetOption(id, text);
    return 1;
  });
}

// A result of 1 means the request was handed to the context, not that a running upload has already
// stopped.
int32_t SoUploadCancel(NimbixUploadHandle upload) {
  if (upload == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    FromHandle(upload)->Cancel();
    return 1;
  });
}

// Only the handle is checked here; a null data pointer or a zero or negative length goes through
// to SetMemorySource as it is.
int32_t SoUploadSetUsingMemoryBuffer(NimbixUploadHandle upload, int32_t use, const void* data,
                                     int32_t length) {
  if (upload == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    FromHandle(upload)->SetMemorySource(use, static_cast<const uint8_t*>(data), length);
    return 1;
  });
}

// The return value tells whether the upload call ran, and the outcome goes to *result: if DoUpload
// gives 5, this returns 1 with *result set to 5. Each output pointer may be null when the caller
// has no use for that value.
int32_t SoUploadDoUpload(NimbixUploadHandle upload, int32_t* result, int32_t* token_result,
                         int32_t* upload_wanted, int32_t* upload_result, int32_t* service_code) {
  if (upload == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    nimbix::UploadOutputs outputs;
    int32_t overall = FromHandle(upload)->DoUpload(&outputs);
    // The caller's variables are written only after DoUpload has returned, so an exception from it
    // leaves them all with their earlier values.
    if (result != nullptr) *result = overall;
    if (token_result != nullptr) *token_result = outputs.token_result;
    if (upload_wanted != nullptr) *upload_wanted = outputs.upload_wanted;
    if (upload_result != nullptr) *upload_result = outputs.upload_result;
    if (service_code != nullptr) *service_code = outputs.service_code;
    return 1;
  });
}

int32_t SoUploadSetPath(NimbixUploadHandle upload, const NimbixChar16* path) {
  if (upload == nullptr || path == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string text;
    if (!TextArgumentToAnsi(path, &text)) return 0;
    // The converted text is a local that nothing reads afterwards, so it can be moved instead of
    // copied.
    FromHandle(upload)->SetPath(std::move(text));
    return 1;
  });
}

int32_t SoUploadSetUsingMemFileAlias(NimbixUploadHandle upload, const NimbixChar16* alias) {
  if (upload == nullptr || alias == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string text;
    if (!TextArgumentToAnsi(alias, &text)) return 0;
    FromHandle(upload)->SetMemAlias(text);
    return 1;
  });
}

int32_t SoUploadSetTokenServer(NimbixUploadHandle upload, const NimbixChar16* url) {
  if (upload == nullptr || url == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string text;
    if (!TextArgumentToAnsi(url, &text)) return 0;
    FromHandle(upload)->SetTokenServer(std::move(text));
    return 1;
  });
}

int32_t SoUploadSetTokenUploadApkUrl(NimbixUploadHandle upload, int32_t enable,
                                     const NimbixChar16* url) {
  // The URL is required even when enable is 0: a null one returns 0 before the context is reached,
  // so the setting stays as it was.
  if (upload == nullptr || url == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::string text;
    if (!TextArgumentToAnsi(url, &text)) return 0;
    FromHandle(upload)->SetTokenUploadUrl(enable, std::move(text));
    return 1;
  });
}

int32_t SoUploadGetErrorCode(NimbixUploadHandle upload, int32_t* code) {
  if (upload == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    // A null code pointer still gives 1; nothing is written then.
    if (code != nullptr) *code = FromHandle(upload)->last_service_error();
    return 1;
  });
}

}  // extern "C"
