#include "config/base_urls.h"

#include <mutex>

#include "settings/deployment.h"

namespace nimbix {

namespace {

// The slots and the lock that keeps a read from seeing half a store; created with their
// defaults before any export runs (the first call to a slot function, at the latest).
struct BaseUrlSlots {
  std::mutex lock;
  std::string urls[kBaseUrlSlotCount] = {settings::kDefaultQueryUrl, settings::kDefaultTokenUrl,
                                         settings::kDefaultUploadUrl};
};

BaseUrlSlots& Slots() {
  static BaseUrlSlots slots;
  return slots;
}

// Fills the slots during static initialisation, as the library is loaded.
[[maybe_unused]] const bool kSlotsReady = (Slots(), true);

bool ValidSlot(int slot) {
  return slot >= 0 && slot < kBaseUrlSlotCount;
}

}  // namespace

const char* DefaultBaseUrl(int slot) noexcept {
  switch (slot) {
    case kBaseUrlQuery:
      return settings::kDefaultQueryUrl;
    case kBaseUrlToken:
      return settings::kDefaultTokenUrl;
    case kBaseUrlUpload:
      return settings::kDefaultUploadUrl;
    default:
      return "";
  }
}

bool GetBaseUrl(int slot, std::string* url) noexcept {
  if (!ValidSlot(slot)) return false;
  try {
    BaseUrlSlots& slots = Slots();
    std::lock_guard<std::mutex> hold(slots.lock);
    *url = slots.urls[slot];
    return true;
  } catch (...) {
    return false;
  }
}

bool SetBaseUrl(int slot, const std::string& url) noexcept {
  if (!ValidSlot(slot)) return false;
  try {
    std::string copy = url;  // allocate before taking the lock; the swap cannot fail
    BaseUrlSlots& slots = Slots();
    std::lock_guard<std::mutex> hold(slots.lock);
    slots.urls[slot].swap(copy);
    return true;
  } catch (...) {
    return false;
  }
}

void ReplaceBaseUrls(std::string (&urls)[kBaseUrlSlotCount],
                     const bool (&replace)[kBaseUrlSlotCount]) noexcept {
  BaseUrlSlots& slots = Slots();
  std::lock_guard<std::mutex> hold(slots.lock);
  for (int slot = 0; slot < kBaseUrlSlotCount; ++slot) {
    if (replace[slot]) {
      slots.urls[slot].swap(urls[slot]);
      urls[slot].clear();
    }
  }
}

}  // namespace nimbix
