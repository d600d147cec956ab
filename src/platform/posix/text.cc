#include "platform/text.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <new>

#include "platform/unicode.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {
namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kUtf16Native = "UTF-16BE";
#else
constexpr const char* kUtf16Native = "UTF-16LE";
#endif

bool IsUtf8CodeSet(const std::string& name) {
  return name == "UTF-8" || name == "utf-8" || name == "UTF8" || name == "utf8";
}

// One conversion descriptor for the length of a call.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Runs iconv over all of `in` into *out. At an input sequence that the target cannot take,
// or that is invalid, skip_length(position, left) bytes are skipped and replace(convert, append)
// writes a replacement, either by converting more input through the same descriptor or by
// appending target bytes directly. Returns false on any other failure.
template <typename SkipLength, typename Replace>
[[nodiscard]] bool ConvertAll(iconv_t cd, std::string_view in, SkipLength skip_length,
                              Replace replace, std::string* out) {
  std::string result(in.size() * 2 + 16, '\0');
  size_t used = 0;
  const auto convert = [&](char** src, size_t* src_left) -> int {
    for (;;) {
      char* dst = &result[used];
      size_t dst_left = result.size() - used;
      size_t rc = iconv(cd, src, src_left, &dst, &dst_left);
      used = result.size() - dst_left;
      if (rc != static_cast<size_t>(-1)) return 0;
      if (errno != E2BIG) return errno;
      result.resize(result.size() * 2 + 16);
    }
  };
  const auto append = [&](const void* bytes, size_t n) {
    if (result.size() - used < n) result.resize(result.size() * 2 + n);
    std::memcpy(&result[used], bytes, n);
    used += n;
  };
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    int error = convert(&src, &left);
    if (error == 0) break;
    if (error != EILSEQ && error != EINVAL) return false;
    size_t skip = skip_length(src, left);
    src += skip;
    left -= skip;
    if (!replace(convert, append)) return false;
  }
  // Return a stateful target to its initial shift state.
  if (convert(nullptr, nullptr) != 0) return false;
  result.resize(used);
  out->swap(result);
  return true;
}

}  // namespace

std::string AnsiCodeSet() noexcept try {
  locale_t current = uselocale(static_cast<locale_t>(0));
  const char* name =
      current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
  std::string code_set = name != nullptr ? name : "";
  // The C and POSIX locales report plain ASCII; modern runtimes read their names as UTF-8.
  if (code_set.empty() || code_set == "ANSI_X3.4-1968" || code_set == "ASCII" ||
      code_set == "US-ASCII") {
    return "UTF-8";
  }
  return code_set;
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
  return {};
}

bool Utf16ToAnsi(std::u16string_view text, std::string* out) noexcept {
  try {
    std::string code_set = AnsiCodeSet();
    if (code_set.empty()) return false;
    if (IsUtf8CodeSet(code_set)) return EncodeUtf8(text, U'?', out);
    Converter converter(code_set.c_str(), kUtf16Native);
    if (!converter.ok()) return false;
    const auto skip = [](const char* at, size_t left) -> size_t {
      char16_t units[2] = {0, 0};
      std::memcpy(units, at, left >= 4 ? 4 : 2);
      return left >= 4 && IsHighSurrogate(units[0]) && IsLowSurrogate(units[1]) ? 4 : 2;
    };
    // '?' goes through the descriptor too, so a stateful code set stays consistent.
    const auto replace = [](auto& convert, auto&) {
      static const char16_t kQuestionMark[] = u"?";
      char* r = const_cast<char*>(reinterpret_cast<const char*>(kQuestionMark));
      size_t r_left = sizeof(char16_t);
      return convert(&r, &r_left) == 0;
    };
    std::string result;
    std::string_view bytes(reinterpret_cast<const char*>(text.data()),
                           text.size() * sizeof(char16_t));
    if (!ConvertAll(converter.get(), bytes, skip, replace, &result)) return false;
    out->swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

bool AnsiToUtf16(std::string_view text, std::u16string* out) noexcept {
  try {
    std::string code_set = AnsiCodeSet();
    if (code_set.empty()) return false;
    if (IsUtf8CodeSet(code_set)) return DecodeUtf8(text, kReplacementCharacter, out);
    Converter converter(kUtf16Native, code_set.c_str());
    if (!converter.ok()) return false;
    std::string bytes;
    const auto skip = [](const char*, size_t) -> size_t { return 1; };
    // The target is plain UTF-16, so U+FFFD is written directly; the source state restarts.
    iconv_t cd = converter.get();
    const auto replace = [cd](auto&, auto& append) {
      const char16_t unit = static_cast<char16_t>(kReplacementCharacter);
      append(&unit, sizeof unit);
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      return true;
    };
    if (!ConvertAll(cd, text, skip, replace, &bytes)) return false;
    std::u16string result(bytes.size() / sizeof(char16_t), u'\0');
    if (!result.empty()) std::memcpy(&result[0], bytes.data(), result.size() * sizeof(char16_t));
    out->swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
