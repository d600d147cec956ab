/* Text helpers shared by the examples: the library takes paths and returns names as UTF-16,
 * a shell hands out UTF-8. */
#ifndef NIMBIX_EXAMPLE_TEXT_H_
#define NIMBIX_EXAMPLE_TEXT_H_

#include <nimbix/nimbix.h>
#include <stdlib.h>
#include <string.h>

/* A new NUL-terminated UTF-16 copy of UTF-8 text (free it); NULL for bytes that are not UTF-8. */
static inline NimbixChar16* example_utf16(const char* text) {
  size_t n = strlen(text), i = 0, o = 0;
  NimbixChar16* out = (NimbixChar16*)malloc((n + 1) * sizeof *out);
  if (out == NULL) return NULL;
  while (i < n) {
    const unsigned char c = (unsigned char)text[i];
    unsigned long cp;
    size_t extra, k;
    if (c < 0x80) {
      cp = c, extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3;
    } else {
      free(out);
      return NULL;
    }
    if (extra > 0 && i + extra >= n) {
      free(out);
      return NULL;
    }
    for (k = 1; k <= extra; ++k) {
      const unsigned char d = (unsigned char)text[i + k];
      if ((d & 0xC0) != 0x80) {
        free(out);
        return NULL;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[o++] = (NimbixChar16)(0xD800 + (cp >> 10));
      out[o++] = (NimbixChar16)(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = (NimbixChar16)cp;
    }
  }
  out[o] = 0;
  return out;
}

/* UTF-16 text from the library as UTF-8 in out (at most size - 1 bytes and a NUL). */
static inline void example_utf8(const NimbixChar16* text, int32_t length, char* out, size_t size) {
  size_t o = 0;
  int32_t i;
  for (i = 0; i < length && o + 4 < size; ++i) {
    unsigned long cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out[o++] = (char)cp;
    } else if (cp < 0x800) {
      out[o++] = (char)(0xC0 | (cp >> 6));
      out[o++] = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[o++] = (char)(0xE0 | (cp >> 12));
      out[o++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = (char)(0x80 | (cp & 0x3F));
    } else {
      out[o++] = (char)(0xF0 | (cp >> 18));
      out[o++] = (char)(0x80 | ((cp >> 12) & 0x3F));
      out[o++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = (char)(0x80 | (cp & 0x3F));
    }
  }
  out[o] = '\0';
}

#endif /* NIMBIX_EXAMPLE_TEXT_H_ */
