/*
 * Turns stored settings into a protobuf request header, fetching the machine identifier when it is
 * first needed. SetHeaderOption fills the settings by number, and BuildRequestHeader calls
 * EnsureMachineId and then copies the fields over. Building also writes to the settings, which
 * keep the identifier and the default extension text for later headers. No lock is taken on them
 * here, so threads sharing one settings object must take turns.
 */
#include "config/request_header_settings.h"

#include <climits>
#include <cstdlib>

#include "config/companion_ref.h"
#include "platform/text.h"
#include "proto/cloudquery.pb.h"

namespace nimbix {

namespace {

constexpr uint32_t kMachineIdCapacity = 512;

// Stands in for the process-wide factory when that one cannot even be made.
class UnavailableFactory final : public IObjectFactory {
 public:
  // Leaves the out argument unwritten; the nonzero result makes EnsureMachineId give up, and the
  // header is still built.
  HRESULT FactoryCreate(const InterfaceId&, void**) override { return kE_NOTIMPL; }
};

}  // namespace

void InitHeaderSettings(RequestHeaderSettings* settings) {
  *settings = RequestHeaderSettings();
}

// Parsing stops at the first character that is not part of the number, so "12abc" gives 12, and
// text without a leading number gives 0. Values beyond 32 bits are clamped: "3000000000" becomes
// 2147483647.
int32_t HeaderNumber(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool SetHeaderOption(RequestHeaderSettings* settings, int id, const std::string& text) {
  switch (id) {
    case 1:
      settings->option1 = text;
      return true;
    case 2:
      settings->option2 = HeaderNumber(text);
      return true;
    case 3:
      settings->option3 = HeaderNumber(text);
      return true;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      // The array starts at option 4, so id 4 goes to index 0 and id 8 to index 4.
      settings->options4to8[id - 4] = text;
      return true;
    case 9:
      settings->option9 = HeaderNumber(text);
      return true;
    case 10:
      settings->language = text;
      return true;
    case 11:
      settings->product_name = text;
      return true;
    case 12:
      settings->ext_json = text;
      return true;
    case 13:
      settings->client_tag = text;
      return true;
    default:
      return false;
  }
}

// A identifier already held is reused without asking the factory. Failures are not remembered, so
// the next header tries again.
bool EnsureMachineId(RequestHeaderSettings* settings, IObjectFactory& factory) {
  if (!settings->machine_id.empty()) return true;
  CompanionRef<IMachineIdProvider> provider;
  if (factory.FactoryCreate(kIID_IMachineIdProvider, provider.PutVoid()) != kS_OK || !provider) {
    return false;
  }
  char16_t buffer[kMachineIdCapacity] = {};
  if (provider->GetMachineId(buffer, kMachineIdCapacity) != kS_OK) return false;
  // Forces a terminator even if the provider filled all 512 units, leaving at most 511 units of
  // text for the conversion.
  buffer[kMachineIdCapacity - 1] = u'\0';
  std::string ansi;
  if (!platform::Utf16ToAnsi(buffer, &ansi)) return false;
  settings->machine_id = std::move(ansi);
  return !settings->machine_id.empty();
}

std::unique_ptr<mobile::info::RequestHeader> BuildRequestHeader(RequestHeaderSettings* settings,
                                                                IObjectFactory& factory) {
  try {
    auto header = std::make_unique<mobile::info::RequestHeader>();
    // Touching the submessage marks it as present, so it is sent even when all four values are
    // zero.
    header->mutable_last_req_info();
    // Without a machine id the header goes out with an empty one, as the host had none.
    (void)EnsureMachineId(settings, factory);
    header->set_version(settings->protocol_version);
    header->set_product_id(settings->product_id);
    header->set_machine_id(settings->machine_id);
    // Option 1, the product name and the client tag stay unset when empty, whereas options 4 to 8
    // and the language are set even then.
    if (!settings->option1.empty()) header->set_option_1(settings->option1);
    header->set_option_2(settings->option2);
    header->set_option_3(settings->option3);
    header->set_option_4(settings->options4to8[0]);
    header->set_option_5(settings->options4to8[1]);
    header->set_option_6(settings->options4to8[2]);
    header->set_option_7(settings->options4to8[3]);
    header->set_option_8(settings->options4to8[4]);
    header->set_option_9(settings->option9);
    header->set_language(settings->language);
    if (!settings->product_name.empty()) header->set_product_name(settings->product_name);
    if (settings->ext_json.empty()) settings->ext_json = kDefaultExtJson;
    header->set_ext_json(settings->ext_json);
    if (!settings->client_tag.empty()) header->set_client_tag(settings->client_tag);
    auto* last = header->mutable_last_req_info();
    if (settings->last_request[0] != 0) last->set_value1(settings->last_request[0]);
    if (settings->last_request[1] != 0) last->set_value2(settings->last_request[1]);
    if (settings->last_request[2] != 0) last->set_value3(settings->last_request[2]);
    if (settings->last_request[3] != 0) last->set_value4(settings->last_request[3]);
    return header;
  } catch (...) {
    return nullptr;  // out of memory
  }
}

std::unique_ptr<mobile::info::RequestHeader> BuildRequestHeader(RequestHeaderSettings* settings) {
  // The overload called here catches its own exceptions, so the handler below serves a failure to
  // make the process-wide factory.
  try {
    return BuildRequestHeader(settings, ProcessObjectFactory());
  } catch (...) {
    UnavailableFactory none;
    return BuildRequestHeader(settings, none);
  }
}

}  // namespace nimbix
