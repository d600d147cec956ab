// nimbix query FILE...: one batch cloud query of the files through libNimbix.so and the
// network library, printed as a verdict table (or JSON, or CSV).
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr char kNetLibName[] = "libnimbixnet.so";

struct Options {
  std::vector<std::string> files;
  std::string server;
  std::string netlib;
  int timeout_ms = 10000;
  std::string format = "table";
};

enum class Kind { kApk, kElf, kOther };

// One file of the batch: what the library is told, and the digests lent to it.
struct Entry {
  std::string path;
  Kind kind = Kind::kOther;
  uint64_t size = 0;
  bool digests = false;  // APK digests computed here and lent to the item
  uint8_t mf_sha1[20] = {};
  std::unique_ptr<uint8_t, int32_t (*)(void*)> fingerprint{nullptr, ApkFreeData};
  int32_t fingerprint_length = 0;
};

struct Verdict {
  int32_t level = -1;
  int32_t sub_level = 0;
  std::string malware_name;
  std::string software_class;
  std::string description;
};

std::string Utf16ToUtf8(const std::u16string& text) {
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
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  if (getter(item, text.data(), length + 1, &length) != 1) return {};
  text.resize(static_cast<size_t>(length));
  return Utf16ToUtf8(text);
}

// Reads the first bytes to tell APKs (zip archives) and ELF files from anything else.
bool Classify(Entry* entry, std::string* error) {
  struct stat st;
  if (stat(entry->path.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  entry->size = static_cast<uint64_t>(st.st_size);
  const int fd = open(entry->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  unsigned char magic[4] = {};
  const ssize_t n = read(fd, magic, sizeof magic);
  close(fd);
  if (n == 4 && magic[0] == 'P' && magic[1] == 'K' && (magic[2] == 3 || magic[2] == 5)) {
    entry->kind = Kind::kApk;
  } else if (n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
    entry->kind = Kind::kElf;
  } else {
    entry->kind = Kind::kOther;
  }
  return true;
}

// Lends the library digests computed here, so that the progress of a large batch can be shown;
// a damaged APK is left for the library to try (and send without digests).
void ComputeApkDigests(Entry* entry, const std::u16string& path) {
  uint8_t* block = nullptr;
  int32_t length = 0;
  if (CloudQueryCalcFileMfSha1AndFingerprintW(path.c_str(), entry->mf_sha1, sizeof entry->mf_sha1,
                                              &block, &length) != 1) {
    return;
  }
  entry->fingerprint.reset(block);
  entry->fingerprint_length = length;
  entry->digests = true;
}

bool AddItem(NimbixItemArrayHandle array, Entry* entry, const std::u16string& path) {
  std::unique_ptr<NimbixItemObject, int32_t (*)(NimbixItemHandle)> item(CloudQueryCreateQueryItem(),
                                                                        CloudQueryDestroyQueryItem);
  if (!item) return false;
  const auto high = static_cast<int32_t>(entry->size >> 32);
  const auto low = static_cast<uint32_t>(entry->size);
  CloudQuerySetItemFileInfoFilePathAndSize(item.get(), path.c_str(), high, low);
  if (entry->kind == Kind::kOther) {
    if (CloudQuerySetItemFileInfoTeloInfo(item.get(), path.c_str(), high, low, nullptr, 0, 0) !=
        1) {
      return false;
    }
  } else {
    const std::u16string type = entry->kind == Kind::kApk ? u"apk" : u"elf";
    if (CloudQuerySetItemFileInfoApkInfo(item.get(), path.c_str()) != 1 ||
        CloudQuerySetItemFileInfoApkInfoFileType(item.get(), type.c_str()) != 1) {
      return false;
    }
    if (entry->digests) {
      // An APK without a signer certificate has an empty block; the pointer must still be set.
      static const uint8_t kNoFingerprint = 0;
      const uint8_t* block = entry->fingerprint ? entry->fingerprint.get() : &kNoFingerprint;
      CloudQuerySetItemCustomSha1AndCustomFingerPrint(item.get(), entry->mf_sha1, block,
                                                      entry->fingerprint_length);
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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

std::string ServerUrl(const Options& options) {
  if (!options.server.empty()) return options.server;
  std::u16string slot(2048, u'\0');
  if (GetOrSetCurrentBaseUrl(slot.data(), static_cast<int32_t>(slot.size()), 0, 0) != 1) return {};
  slot.resize(std::char_traits<char16_t>::length(slot.c_str()));
  return Utf16ToUtf8(slot);
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

void PrintTable(const std::vector<std::string>& files, const std::vector<Verdict>& verdicts) {
  const std::vector<std::string> heads = {"FILE",    "LEVEL", "SUB",
                                          "MALWARE", "CLASS", "DESCRIPTION"};
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < files.size(); ++i) {
    const Verdict& v = verdicts[i];
    rows.push_back({files[i], std::to_string(v.level), std::to_string(v.sub_level),
                    v.malware_name.empty() ? "-" : v.malware_name,
                    v.software_class.empty() ? "-" : v.software_class,
                    v.description.empty() ? "-" : v.description});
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

void PrintJson(const std::vector<std::string>& files, const std::vector<Verdict>& verdicts) {
  nlohmann::json all = nlohmann::json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const Verdict& v = verdicts[i];
    all.push_back({{"file", files[i]},
                   {"level", v.level},
                   {"sub_level", v.sub_level},
                   {"malware_name", v.malware_name},
                   {"software_class", v.software_class},
                   {"description", v.description}});
  }
  std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void PrintCsv(const std::vector<std::string>& files, const std::vector<Verdict>& verdicts) {
  std::cout << "file,level,sub_level,malware_name,software_class,description\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const Verdict& v = verdicts[i];
    std::cout << CsvField(files[i]) << "," << v.level << "," << v.sub_level << ","
              << CsvField(v.malware_name) << "," << CsvField(v.software_class) << ","
              << CsvField(v.description) << "\n";
  }
}

// Expands "-" into the paths listed on standard input, one a line.
std::vector<std::string> ExpandFiles(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    if (arg != "-") {
      files.push_back(arg);
      continue;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) files.push_back(line);
    }
  }
  return files;
}

int Fail(const std::string& what) {
  std::cerr << "nimbix " << kCommand << ": " << what << "\n";
  return 1;
}

int Run(const Options& options) {
  const std::vector<std::string> files = ExpandFiles(options.files);
  if (files.empty()) return Fail("no files to query");

  const std::string netlib =
      options.netlib.empty() ? NetworkLibraryFolder() + "/" + kNetLibName : options.netlib;
  std::u16string netlib16;
  if (!Utf8ToUtf16(netlib, &netlib16) || InitTavrixNetBaseDll(netlib16.c_str()) != 1) {
    return Fail("cannot load the network library " + netlib);
  }

  std::unique_ptr<NimbixSessionObject, int32_t (*)(NimbixSessionHandle)> session(CloudQueryCreate(),
                                                                                 CloudQueryDestroy);
  std::unique_ptr<NimbixItemArrayObject, int32_t (*)(NimbixItemArrayHandle)> array(
      CloudQueryCreateItemArray(), CloudQueryDestroyItemArray);
  if (!session || !array) return Fail("out of memory");
  if (!options.server.empty()) {
    std::u16string server16;
    if (!Utf8ToUtf16(options.server, &server16) ||
        CloudQuerySetCloudServer(session.get(), server16.c_str()) != 1) {
      return Fail("unusable --server URL: " + options.server);
    }
  }

  // Digests of a large batch take a while: say how far it got.
  const bool show_progress = files.size() >= 100;
  auto last_report = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Entry>> entries;
  std::vector<std::string> queried;
  int skipped = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    auto entry = std::make_unique<Entry>();
    entry->path = files[i];
    std::string error;
    std::u16string path16;
    if (!Utf8ToUtf16(files[i], &path16)) {
      error = "the path is not valid UTF-8";
    } else if (Classify(entry.get(), &error)) {
      if (entry->kind == Kind::kApk) ComputeApkDigests(entry.get(), path16);
      if (!AddItem(array.get(), entry.get(), path16)) error = "cannot build its query item";
    }
    if (!error.empty()) {
      ReportFailure(kCommand, files[i], error);
      ++skipped;
    } else {
      queried.push_back(files[i]);
      entries.push_back(std::move(entry));
    }
    const auto now = std::chrono::steady_clock::now();
    if (show_progress &&
        (now - last_report > std::chrono::milliseconds(500) || i + 1 == files.size())) {
      std::cerr << "nimbix query: digests " << (i + 1) << "/" << files.size() << "\n";
      last_report = now;
    }
  }
  if (queried.empty()) return Fail("none of the files can be queried");

  const auto start = std::chrono::steady_clock::now();
  const int32_t result = CloudQueryNetQuery(session.get(), array.get(), options.timeout_ms);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  if (result < 0) {
    const std::string url = ServerUrl(options);
    if (elapsed_ms + 50 >= options.timeout_ms) {
      return Fail("no reply from " + url + " within " + std::to_string(options.timeout_ms) + " ms");
    }
    if (!Reachable(url, 2000)) return Fail("service unreachable at " + url);
    return Fail("the service at " + url + " refused the query or sent a reply that cannot be read");
  }
  const int32_t error_code = CloudQueryGetQueryError(session.get());
  if (error_code != 0) {
    std::cerr << "nimbix query: the service reported error code " << error_code << "\n";
  }

  std::vector<Verdict> verdicts(queried.size());
  for (size_t i = 0; i < queried.size(); ++i) {
    NimbixItemHandle item =
        CloudQueryGetItemHandleFromItemArray(array.get(), static_cast<int32_t>(i));
    Verdict& v = verdicts[i];
    CloudQueryGetItemFileInfoNetLevel(item, &v.level, &v.sub_level);
    v.malware_name = ItemText(item, CloudQueryGetItemFileInfoTrojanName);
    v.software_class = ItemText(item, CloudQueryGetItemFileInfoSoftClass);
    v.description = ItemText(item, CloudQueryGetItemFileInfoDesc);
  }
  if (options.format == "json") {
    PrintJson(queried, verdicts);
  } else if (options.format == "csv") {
    PrintCsv(queried, verdicts);
  } else {
    PrintTable(queried, verdicts);
  }
  return skipped == 0 ? 0 : 1;
}

}  // namespace

void AddQueryCommand(CLI::App* app, int* status) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app->add_subcommand(
      "query",
      "Ask the cloud service about the files in one batch query and print one verdict row per "
      "file: level, sub-level, malware name, software class, description. APKs (zip archives) "
      "and ELF files are sent with their digests, other files with path and size. Exit status "
      "0 when the query succeeded, 1 otherwise.");
  cmd->add_option("FILE", options->files,
                  "Files to query; - reads paths from standard input, one a line")
      ->required();
  cmd->add_option("--server", options->server,
                  "Query endpoint URL (default: the library's query base URL)");
  cmd->add_option("--netlib", options->netlib,
                  "Network library (default: libnimbixnet.so beside this program)");
  cmd->add_option("--timeout", options->timeout_ms, "Time limit of the query in milliseconds")
      ->check(CLI::Range(1, 3600000));
  cmd->add_option("--format", options->format, "Output format")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  cmd->callback([options, status]() { *status = Run(*options); });
}

}  // namespace nimbix::cli
