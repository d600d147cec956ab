// nimbix query FILE...: one batch cloud query of the files (and of digests given on the command
// line) through libNimbix.so and the network library, printed as a verdict table (or JSON, or
// CSV), one row per input in input order.
#include <openssl/evp.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"

namespace nimbix::cli {
namespace {

constexpr char kCommand[] = "query";

struct Options {
  std::vector<std::string> files;
  std::vector<std::string> sha1s;
  std::vector<std::string> mf_sha1s;
  std::string server;
  std::string netlib;
  int timeout_ms = 10000;
  std::string format = "table";
};

enum class Kind { kApk, kElf, kOther, kSha1, kMfSha1 };

// One input of the batch: what the library is told, and the digests and bytes lent to it.
struct Entry {
  std::string label;  // the file name, or "sha1:HEX" / "mf-sha1:HEX"
  Kind kind = Kind::kOther;
  std::string error;  // why the input could not be queried; empty when it was
  uint64_t size = 0;
  bool digests = false;  // APK digests computed here and lent to the item
  uint8_t mf_sha1[20] = {};
  std::unique_ptr<uint8_t, int32_t (*)(void*)> fingerprint{nullptr, ApkFreeData};
  int32_t fingerprint_length = 0;
  Text16 sha1_hex;     // the Telo part's SHA-1 text
  std::string bytes;   // the file's bytes, for a name the path entry points cannot take
  int32_t index = -1;  // position in the item array
};

struct Verdict {
  bool answered = false;
  int32_t level = -1;
  int32_t sub_level = 0;
  std::string malware_name;
  std::string software_class;
  std::string description;
  std::string ext_info;
  bool has_apk_part = false;
  bool upload_flag = false;
  bool has_telo_part = false;
  int32_t telo_level = -1;
  int32_t telo_score = -1;
};

std::string Utf16ToUtf8(const Text16& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

using TextGetter = int32_t (*)(NimbixItemHandle, NimbixChar16*, int32_t, int32_t*);

std::string ItemText(NimbixItemHandle item, TextGetter getter) {
  int32_t length = 0;
  getter(item, nullptr, 0, &length);
  if (length <= 0) return {};
  Text16 text(static_cast<size_t>(length) + 1, NimbixChar16{0});
  if (getter(item, text.data(), length + 1, &length) != 1) return {};
  text.resize(static_cast<size_t>(length));
  return Utf16ToUtf8(text);
}

bool ParseHex20(const std::string& hex, uint8_t* out) {
  if (hex.size() != 40) return false;
  for (size_t i = 0; i < 40; i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Reads the first bytes to tell APKs (zip archives) and ELF files from anything else; the SHA-1
// of anything else is computed on the way, since the service matches such files by it.
bool Classify(Entry* entry, std::string* error) {
  int64_t size = 0;
  os::InputFile file;
  if (!OpenRegularFile(entry->label, &file, error, &size)) return false;
  entry->size = static_cast<uint64_t>(size);
  unsigned char magic[4] = {};
  const int64_t n = file.ReadAt(magic, sizeof magic, 0);
  if (n == 4 && magic[0] == 'P' && magic[1] == 'K' && (magic[2] == 3 || magic[2] == 5)) {
    entry->kind = Kind::kApk;
  } else if (n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
    entry->kind = Kind::kElf;
  } else {
    entry->kind = Kind::kOther;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
    char buffer[65536];
    int64_t got;
    while (ok && (got = file.Read(buffer, sizeof buffer)) != 0) {
      ok = got > 0 && EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(got)) == 1;
    }
    uint8_t digest[20];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == 20;
    if (!ok) {
      *error = "read error";
      return false;
    }
    const std::string hex = Hex(digest, sizeof digest);
    entry->sha1_hex.assign(hex.begin(), hex.end());
  }
  return true;
}

// Lends the library digests computed here, so that the progress of a large batch can be shown;
// a damaged APK is left for the library to try (and send without digests).
void ComputeApkDigests(Entry* entry, const Text16& path) {
  uint8_t* block = nullptr;
  int32_t length = 0;
  const int32_t rc = entry->bytes.empty()
                         ? CloudQueryCalcFileMfSha1AndFingerprintW(
                               path.c_str(), entry->mf_sha1, sizeof entry->mf_sha1, &block, &length)
                         : CloudQueryCalcBufferMfSha1AndFingerprint(
                               entry->bytes.data(), static_cast<int32_t>(entry->bytes.size()),
                               entry->mf_sha1, sizeof entry->mf_sha1, &block, &length);
  if (rc != 1) return;
  entry->fingerprint.reset(block);
  entry->fingerprint_length = length;
  entry->digests = true;
}

bool AddItem(NimbixItemArrayHandle array, Entry* entry, const Text16& path) {
  std::unique_ptr<NimbixItemObject, int32_t (*)(NimbixItemHandle)> item(CloudQueryCreateQueryItem(),
                                                                        CloudQueryDestroyQueryItem);
  if (!item) return false;
  // An APK without a signer certificate has an empty block; the pointer must still be set.
  static const uint8_t kNoFingerprint = 0;
  if (entry->kind == Kind::kSha1) {
    if (CloudQuerySetItemFileInfoTeloInfo(item.get(), nullptr, -1, 0, entry->sha1_hex.c_str(), 0,
                                          0) != 1) {
      return false;
    }
  } else if (entry->kind == Kind::kMfSha1) {
    if (CloudQuerySetItemFileInfoApkInfoFileType(item.get(), AsciiText16("apk").c_str()) != 1)
      return false;
    CloudQuerySetItemCustomSha1AndCustomFingerPrint(item.get(), entry->mf_sha1, &kNoFingerprint, 0);
  } else {
    const auto high = static_cast<int32_t>(entry->size >> 32);
    const auto low = static_cast<uint32_t>(entry->size);
    CloudQuerySetItemFileInfoFilePathAndSize(item.get(), path.c_str(), high, low);
    if (!entry->bytes.empty()) {
      CloudQuerySetItemUseFileOrMem(item.get(), 1, entry->bytes.data(),
                                    static_cast<int32_t>(entry->bytes.size()));
    }
    if (entry->kind == Kind::kOther) {
      if (CloudQuerySetItemFileInfoTeloInfo(item.get(), path.c_str(), high, low,
                                            entry->sha1_hex.c_str(), 0, 0) != 1) {
        return false;
      }
    } else {
      const Text16 type = AsciiText16(entry->kind == Kind::kApk ? "apk" : "elf");
      if (CloudQuerySetItemFileInfoApkInfo(item.get(), path.c_str()) != 1 ||
          CloudQuerySetItemFileInfoApkInfoFileType(item.get(), type.c_str()) != 1) {
        return false;
      }
      if (entry->digests) {
        const uint8_t* block = entry->fingerprint ? entry->fingerprint.get() : &kNoFingerprint;
        CloudQuerySetItemCustomSha1AndCustomFingerPrint(item.get(), entry->mf_sha1, block,
                                                        entry->fingerprint_length);
      }
    }
  }
  return CloudQueryAppendItemArray(array, item.get()) == 1;
}

// "host:port" of an http URL, for the reachability check after a failed query.
bool UrlHostPort(const std::string& url, std::string* host, std::string* port) {
  size_t start = url.find("://");
  const bool https = url.compare(0, 8, "https://") == 0;
  start = start == std::string::npos ? 0 : start + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  const size_t colon = authority.rfind(':');
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(1, close - 1);
    *port = close + 1 < authority.size() && authority[close + 1] == ':'
                ? authority.substr(close + 2)
                : (https ? "443" : "80");
  } else if (colon != std::string::npos) {
    *host = authority.substr(0, colon);
    *port = authority.substr(colon + 1);
  } else {
    *host = authority;
    *port = https ? "443" : "80";
  }
  return !host->empty() && !port->empty();
}

// Whether a TCP connection to the URL's host and port can be opened within timeout_ms.
bool Reachable(const std::string& url, int timeout_ms) {
  std::string host, port;
  if (!UrlHostPort(url, &host, &port)) return false;
  return os::CanConnect(host, port, timeout_ms);
}

std::string ServerUrl(const Options& options) {
  if (!options.server.empty()) return options.server;
  Text16 slot(2048, NimbixChar16{0});
  if (GetOrSetCurrentBaseUrl(slot.data(), static_cast<int32_t>(slot.size()), NIMBIX_BASE_URL_QUERY,
                             0) != 1) {
    return {};
  }
  slot.resize(std::char_traits<NimbixChar16>::length(slot.c_str()));
  return Utf16ToUtf8(slot);
}

const char* Status(const Entry& e, const Verdict& v) {
  if (!e.error.empty()) return "unreadable";
  return v.answered ? "answered" : "unanswered";
}

// One row of texts per input, in the columns of every format; empty where a field is absent.
std::vector<std::string> Fields(const Entry& e, const Verdict& v) {
  const bool a = v.answered;
  return {e.label,
          Status(e, v),
          a ? std::to_string(v.level) : "",
          a ? std::to_string(v.sub_level) : "",
          v.malware_name,
          v.software_class,
          v.description,
          v.ext_info,
          a && v.has_apk_part ? (v.upload_flag ? "yes" : "no") : "",
          a && v.has_telo_part ? std::to_string(v.telo_level) : "",
          a && v.has_telo_part ? std::to_string(v.telo_score) : "",
          e.error};
}

void PrintTable(const std::vector<std::unique_ptr<Entry>>& entries,
                const std::vector<Verdict>& verdicts) {
  const std::vector<std::string> heads = {"FILE",    "STATUS",     "LEVEL",       "SUB",
                                          "MALWARE", "CLASS",      "DESCRIPTION", "EXT_INFO",
                                          "UPLOAD",  "TELO_LEVEL", "TELO_SCORE",  "ERROR"};
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::string> row = Fields(*entries[i], verdicts[i]);
    for (std::string& cell : row) cell = cell.empty() ? "-" : TerminalText(cell);
    rows.push_back(std::move(row));
  }
  std::vector<size_t> widths(heads.size());
  for (size_t c = 0; c < heads.size(); ++c) widths[c] = heads[c].size();
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    std::cout << line << "\n";
  };
  print(heads);
  for (const auto& row : rows) print(row);
}

void PrintJson(const std::vector<std::unique_ptr<Entry>>& entries,
               const std::vector<Verdict>& verdicts) {
  nlohmann::json all = nlohmann::json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    const Verdict& v = verdicts[i];
    nlohmann::json row = {{"file", e.label}, {"status", Status(e, v)}};
    if (!e.error.empty()) {
      row["error"] = e.error;
    } else if (v.answered) {
      row["level"] = v.level;
      row["sub_level"] = v.sub_level;
      row["malware_name"] = v.malware_name;
      row["software_class"] = v.software_class;
      row["description"] = v.description;
      row["ext_info"] = v.ext_info;
      if (v.has_apk_part) row["upload_flag"] = v.upload_flag;
      if (v.has_telo_part) {
        row["telo_level"] = v.telo_level;
        row["telo_score"] = v.telo_score;
      }
    } else {
      row["level"] = nullptr;
    }
    all.push_back(std::move(row));
  }
  // Names that are not UTF-8 are replaced rather than failing the whole listing.
  std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void PrintCsv(const std::vector<std::unique_ptr<Entry>>& entries,
              const std::vector<Verdict>& verdicts) {
  // The first six columns are those of earlier versions, so scripts that read them still work.
  std::cout << "file,level,sub_level,malware_name,software_class,description,ext_info,"
               "upload_flag,telo_level,telo_score,status,error\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::vector<std::string> f = Fields(*entries[i], verdicts[i]);
    const size_t order[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 11};
    std::string line;
    for (size_t c : order) line += (line.empty() && c == 0 ? "" : ",") + CsvField(f[c]);
    std::cout << line << "\n";
  }
}

int Fail(const std::string& what) {
  std::cerr << "nimbix " << kCommand << ": " << what << "\n";
  return kExitFailure;
}

// Makes one entry per input in input order: files, then --sha1, then --mf-sha1 values.
std::vector<std::unique_ptr<Entry>> MakeEntries(const Options& options) {
  std::vector<std::unique_ptr<Entry>> entries;
  for (const std::string& file : ExpandFileArgs(options.files)) {
    auto entry = std::make_unique<Entry>();
    entry->label = file;
    entries.push_back(std::move(entry));
  }
  for (const std::string& hex : options.sha1s) {
    auto entry = std::make_unique<Entry>();
    entry->label = "sha1:" + hex;
    entry->kind = Kind::kSha1;
    entry->sha1_hex.assign(hex.begin(), hex.end());
    entries.push_back(std::move(entry));
  }
  for (const std::string& hex : options.mf_sha1s) {
    auto entry = std::make_unique<Entry>();
    entry->label = "mf-sha1:" + hex;
    entry->kind = Kind::kMfSha1;
    ParseHex20(hex, entry->mf_sha1);
    entries.push_back(std::move(entry));
  }
  return entries;
}

int Run(const Options& options) {
  if (options.files.empty() && options.sha1s.empty() && options.mf_sha1s.empty()) {
    std::cerr << "nimbix " << kCommand << ": name a FILE, --sha1 HEX or --mf-sha1 HEX\n";
    return kExitUsage;
  }
  std::vector<std::unique_ptr<Entry>> entries = MakeEntries(options);
  if (entries.empty()) return Fail("no files or digests to query");

  std::string load_error;
  if (!LoadNetwork(options.netlib, nullptr, nullptr, &load_error)) return Fail(load_error);

  std::unique_ptr<NimbixSessionObject, int32_t (*)(NimbixSessionHandle)> session(CloudQueryCreate(),
                                                                                 CloudQueryDestroy);
  std::unique_ptr<NimbixItemArrayObject, int32_t (*)(NimbixItemArrayHandle)> array(
      CloudQueryCreateItemArray(), CloudQueryDestroyItemArray);
  if (!session || !array) return Fail("out of memory");
  if (!options.server.empty()) {
    Text16 server16;
    if (!Utf8ToUtf16(options.server, &server16) ||
        CloudQuerySetCloudServer(session.get(), server16.c_str()) != 1) {
      return Fail("unusable --server URL: " + TerminalText(options.server));
    }
  }

  // From here on an interrupt cancels the query, or stops the digests of a large batch.
  InterruptWatch watch([&session] { CloudQueryCancel(session.get()); });
  // Digests of a large batch take a while: say how far it got.
  const bool show_progress = entries.size() >= 100;
  auto last_report = std::chrono::steady_clock::now();
  int32_t queried = 0;
  for (size_t i = 0; i < entries.size() && !watch.interrupted(); ++i) {
    Entry* entry = entries[i].get();
    std::string error;
    Text16 path16;
    if (entry->kind == Kind::kSha1 || entry->kind == Kind::kMfSha1) {
      // Digests were checked when the options were read.
    } else if (Classify(entry, &error)) {
      if (!Utf8ToUtf16(entry->label, &path16)) {
        // The library takes UTF-16 paths; such a file goes as its bytes, named by its escaped
        // name.
        if (entry->size > static_cast<uint64_t>(INT32_MAX)) {
          error = "the name is not valid UTF-8 and the file is too large to query from memory";
        } else if (ReadWholeFile(entry->label, &entry->bytes, &error)) {
          Utf8ToUtf16(TerminalText(entry->label), &path16);
        }
      }
      if (error.empty() && entry->kind == Kind::kApk) ComputeApkDigests(entry, path16);
    }
    if (error.empty() && !AddItem(array.get(), entry, path16))
      error = "cannot build its query item";
    if (!error.empty()) {
      ReportFailure(kCommand, entry->label, error);
      entry->error = error;
    } else {
      entry->index = queried++;
    }
    const auto now = std::chrono::steady_clock::now();
    if (show_progress &&
        (now - last_report > std::chrono::milliseconds(500) || i + 1 == entries.size())) {
      std::cerr << "nimbix query: digests " << (i + 1) << "/" << entries.size() << "\n";
      last_report = now;
    }
  }
  if (watch.interrupted()) {
    std::cerr << "nimbix " << kCommand << ": interrupted\n";
    return kExitInterrupted;
  }
  if (queried == 0) return Fail("none of the files can be queried");

  const auto start = std::chrono::steady_clock::now();
  const int32_t result = CloudQueryNetQuery(session.get(), array.get(), options.timeout_ms);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  if (watch.interrupted()) {
    std::cerr << "nimbix " << kCommand << ": interrupted\n";
    return kExitInterrupted;
  }
  const std::string url = TerminalText(ServerUrl(options));
  // A reply whose header carries an error code but no readable verdicts still names the code,
  // and its rows show as unanswered.
  const int32_t error_code = CloudQueryGetQueryError(session.get());
  if (result < 0 && error_code == 0) {
    const std::string cause = LastTransferFailure();
    const std::string why = cause.empty() ? "" : " (" + cause + ")";
    if (elapsed_ms + 50 >= options.timeout_ms) {
      return Fail("no reply from " + url + " within " + std::to_string(options.timeout_ms) + " ms" +
                  why);
    }
    if (cause.rfind("HTTP status", 0) == 0) {
      return Fail("the service at " + url + " answered with " + cause);
    }
    if (!Reachable(ServerUrl(options), 2000)) return Fail("service unreachable at " + url + why);
    if (!cause.empty()) return Fail("the exchange with the service at " + url + " failed" + why);
    return Fail("the service at " + url + " refused the query or sent a reply that cannot be read");
  }

  std::vector<Verdict> verdicts(entries.size());
  int unanswered = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->index < 0) continue;
    NimbixItemHandle item = CloudQueryGetItemHandleFromItemArray(array.get(), entries[i]->index);
    Verdict& v = verdicts[i];
    CloudQueryGetItemFileInfoNetLevel(item, &v.level, &v.sub_level);
    v.malware_name = ItemText(item, CloudQueryGetItemFileInfoTrojanName);
    v.software_class = ItemText(item, CloudQueryGetItemFileInfoSoftClass);
    v.description = ItemText(item, CloudQueryGetItemFileInfoDesc);
    v.ext_info = ItemText(item, CloudQueryGetItemFileInfoExtInfo);
    const Kind kind = entries[i]->kind;
    v.has_apk_part = kind == Kind::kApk || kind == Kind::kElf || kind == Kind::kMfSha1;
    v.has_telo_part = kind == Kind::kOther || kind == Kind::kSha1;
    v.upload_flag = CloudQueryGetItemFileInfoApkInfoUploadFlag(item) == 1;
    v.telo_level = CloudQueryGetItemFileInfoTeloInfoLevel(item);
    v.telo_score = CloudQueryGetItemFileInfoTeloInfoScore(item);
    // A fresh item reads level -1 until a verdict lands in it.
    v.answered = v.level != -1;
    if (!v.answered) ++unanswered;
  }
  if (options.format == "json") {
    PrintJson(entries, verdicts);
  } else if (options.format == "csv") {
    PrintCsv(entries, verdicts);
  } else {
    PrintTable(entries, verdicts);
  }
  int status = queried == static_cast<int32_t>(entries.size()) ? kExitOk : kExitFailure;
  if (error_code != 0) {
    std::cerr << "nimbix " << kCommand << ": the service at " << url << " reported error code "
              << error_code << "\n";
    status = kExitFailure;
  } else if (unanswered > 0) {
    std::cerr << "nimbix " << kCommand << ": the service at " << url << " did not answer "
              << unanswered << " of " << queried << " queried inputs\n";
    status = kExitFailure;
  }
  return status;
}

std::string CheckHex40(const std::string& text) {
  uint8_t ignored[20];
  return ParseHex20(text, ignored) ? std::string() : "a SHA-1 is 40 hexadecimal digits: " + text;
}

}  // namespace

void AddQueryCommand(CLI::App* app, int* status) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app->add_subcommand(
      "query",
      "Ask the cloud service about the files (and digests) in one batch query and print one row "
      "per input, in input order: status (answered, unanswered, unreadable), level, sub-level, "
      "malware name, software class, description, extra information, upload flag, Telo level "
      "and score. APKs (zip archives) are sent with their manifest SHA-1 and fingerprint, ELF "
      "files with their SHA-1 (computed by the library), any other file with its SHA-1. Exit "
      "status 0 when every input was answered without a service error, 1 otherwise, 2 for a "
      "usage error, 130 when interrupted.");
  cmd->add_option("FILE", options->files,
                  "Files to query; - reads paths from standard input, one a line");
  cmd->add_option("--sha1", options->sha1s,
                  "Look up a file SHA-1 (40 hex digits) without the file; may be repeated")
      ->check(CLI::Validator(CheckHex40, "HEX"));
  cmd->add_option("--mf-sha1", options->mf_sha1s,
                  "Look up an APK's manifest SHA-1 (40 hex digits) without the file; may be "
                  "repeated")
      ->check(CLI::Validator(CheckHex40, "HEX"));
  cmd->add_option("--server", options->server,
                  "Query endpoint URL (default: the library's query base URL)");
  cmd->add_option("--netlib", options->netlib, NetlibHelp());
  cmd->add_option("--timeout", options->timeout_ms, "Time limit of the query in milliseconds")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  AddFormatOption(cmd, &options->format);
  cmd->callback([options, status]() { *status = Run(*options); });
}

}  // namespace nimbix::cli
