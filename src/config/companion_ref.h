// Owning holders for what the companion modules hand out: objects released through their own
// release operation, and system strings.
#pragma once

#include <string>
#include <string_view>

#include "config/companion_interfaces.h"

namespace nimbix {

// Holds one reference on a companion object and releases it when it goes.
template <typename T>
class CompanionRef {
 public:
  CompanionRef() = default;
  explicit CompanionRef(T* object) : object_(object) {}
  ~CompanionRef() { Reset(); }
  CompanionRef(const CompanionRef&) = delete;
  CompanionRef& operator=(const CompanionRef&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Releases the held object and returns the slot for an out argument.
  T** Put() {
    Reset();
    return &object_;
  }
  // The same slot typed as the void** of a CreateObject call.
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  void Reset() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

// Owns a system string.
class CSysString {
 public:
  CSysString() = default;
  ~CSysString() { SysStringFree(text_); }
  CSysString(const CSysString&) = delete;
  CSysString& operator=(const CSysString&) = delete;

  // Replaces the held string by a copy of text; false when memory is exhausted.
  [[nodiscard]] bool Assign(std::u16string_view text) {
    SysString copy = SysStringAlloc(text.data(), text.size());
    if (copy == nullptr) return false;
    SysStringFree(text_);
    text_ = copy;
    return true;
  }

  SysString get() const { return text_; }
  std::u16string_view view() const {
    return text_ == nullptr ? std::u16string_view()
                            : std::u16string_view(text_, SysStringLength(text_));
  }
  // Frees the held string and returns the slot for an out argument.
  SysString* Put() {
    SysStringFree(text_);
    text_ = nullptr;
    return &text_;
  }

 private:
  SysString text_ = nullptr;
};

}  // namespace nimbix
