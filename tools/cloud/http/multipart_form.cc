/*
 * Splits a form body held in memory into copied parts, walking from delimiter to delimiter with
 * one cursor. The boundary parameter of the Content-Type header gives the delimiter text; each
 * round then checks the line end after a delimiter, reads the part's header lines and takes the
 * bytes up to the next delimiter. The parts gather in a local list that reaches the caller only on
 * success, so a failed parse leaves *parts as it was.
 */
#include "http/multipart_form.h"

#include <cctype>

namespace nimbix::cloud {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `name` in "type; a=1; b="two"" (quotes removed); false when absent
// or when a quoted value is not closed.
bool HeaderParameter(std::string_view header, std::string_view name, std::string* value) {
  // Starting at the first ';' skips the leading type, so "form-data; name=x" yields only the key
  // "name". Keys are compared whole, so a search for "name" does not stop at "filename".
  size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;  // past the ';'
    size_t key_end = header.find_first_of("=;", pos);
    if (key_end == std::string_view::npos) return false;
    if (header[key_end] == ';') {  // a parameter without a value
      pos = key_end;
      continue;
    }
    std::string_view key = Trim(header.substr(pos, key_end - pos));
    pos = key_end + 1;
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == '\t')) ++pos;
    std::string parsed;
    if (pos < header.size() && header[pos] == '"') {
      size_t close = header.find('"', pos + 1);
      if (close == std::string_view::npos) return false;
      parsed = std::string(header.substr(pos + 1, close - pos - 1));
      // The search resumes behind the closing quote, so a ';' inside quotes stays part of the
      // value: a="x;y"; b=z gives x;y and then z.
      pos = header.find(';', close + 1);
    } else {
      size_t end = header.find(';', pos);
      parsed =
          std::string(Trim(header.substr(pos, end == std::string_view::npos ? end : end - pos)));
      pos = end;
    }
    if (EqualsIgnoringCase(key, name)) {
      *value = std::move(parsed);
      return true;
    }
  }
  return false;
}

bool Fail(std::string* error, const char* why) {
  *error = why;
  return false;
}

}  // namespace

bool IsMultipartForm(std::string_view content_type) {
  constexpr std::string_view kForm = "multipart/form-data";
  return content_type.size() >= kForm.size() &&
         EqualsIgnoringCase(content_type.substr(0, kForm.size()), kForm);
}

bool ParseMultipartForm(std::string_view content_type, std::string_view body,
                        std::vector<HttpPart>* parts, std::string* error) {
  std::string boundary;
  // RFC 2046 limits a boundary to 70 characters. An empty one would leave a bare "--" as the
  // delimiter, which ordinary content can contain.
  if (!IsMultipartForm(content_type) || !HeaderParameter(content_type, "boundary", &boundary) ||
      boundary.empty() || boundary.size() > 70 ||
      boundary.find_first_of("\r\n") != std::string::npos)
    return Fail(error, "the form's boundary does not parse");
  const std::string delimiter = "--" + boundary;
  // The line break before a delimiter belongs to the delimiter, so it is not counted as the last
  // two bytes of a part's content.
  const std::string inner = "\r\n" + delimiter;
  // libcurl writes no preamble; one before the first delimiter is skipped.
  size_t at;
  if (body.compare(0, delimiter.size(), delimiter) == 0) {
    at = delimiter.size();
  } else {
    size_t found = body.find(inner);
    if (found == std::string_view::npos)
      return Fail(error, "the form does not start with its boundary");
    at = found + inner.size();
  }
  std::vector<HttpPart> out;
  for (;;) {
    if (body.compare(at, 2, "--") == 0) break;  // the closing delimiter; the rest is ignored
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.compare(at, 2, "\r\n") != 0)
      return Fail(error, "a form delimiter is not followed by a line end");
    at += 2;
    // Starting two bytes back lets the delimiter's own line end be the first half of the blank
    // line. With at = 10, a part without headers gives headers_end = 8; the header loop then does
    // not run and the part is refused as unnamed.
    size_t headers_end = body.find("\r\n\r\n", at - 2);
    if (headers_end == std::string_view::npos)
      return Fail(error, "a form part's headers are cut short");
    HttpPart part;
    bool named = false;
    // The bound takes in the line end of the last header, so the search for "\r\n" below finds one
    // for each line.
    for (size_t line = at; line < headers_end + 2;) {
      size_t end = body.find("\r\n", line);
      std::string_view header = body.substr(line, end - line);
      line = end + 2;
      size_t colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualsIgnoringCase(Trim(header.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view value = header.substr(colon + 1);
      named = HeaderParameter(value, "name", &part.name);
      if (!HeaderParameter(value, "filename", &part.filename)) part.filename.clear();
    }
    if (!named) return Fail(error, "a form part has no name");
    const size_t content = headers_end + 4;
    size_t next = body.find(inner, content);
    if (next == std::string_view::npos)
      return Fail(error, "the form is cut short (no closing boundary)");
    part.content = std::string(body.substr(content, next - content));
    out.push_back(std::move(part));
    at = next + inner.size();
  }
  *parts = std::move(out);
  return true;
}

}  // namespace nimbix::cloud
