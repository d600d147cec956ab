// The three process-wide base-URL slots: query, upload-token and direct-upload endpoints.
// Each holds narrow text in the thread's ANSI code page and starts with its built-in default.
// Objects copy the URL they need when they are created.
#pragma once

#include <string>

namespace nimbix {

enum BaseUrlSlot : int {
  kBaseUrlQuery = 0,   // cloud query endpoint
  kBaseUrlToken = 1,   // upload-token endpoint
  kBaseUrlUpload = 2,  // direct-upload endpoint
};
constexpr int kBaseUrlSlotCount = 3;

// The built-in default of a slot (0 to 2); empty for any other index.
const char* DefaultBaseUrl(int slot) noexcept;

// Copies the current text of a slot into *url; false (nothing written) for an index outside
// 0 to 2 or when memory is exhausted.
[[nodiscard]] bool GetBaseUrl(int slot, std::string* url) noexcept;

// Replaces the text of a slot; false (slot unchanged) for an index outside 0 to 2 or when
// memory is exhausted.
[[nodiscard]] bool SetBaseUrl(int slot, const std::string& url) noexcept;

// Replaces every slot whose replace flag is set by the matching text, all under one hold of
// the lock and without allocating (the texts are moved in), so a reader sees either none or
// all of the new values. The moved-from texts are left empty.
void ReplaceBaseUrls(std::string (&urls)[kBaseUrlSlotCount],
                     const bool (&replace)[kBaseUrlSlotCount]) noexcept;

}  // namespace nimbix
