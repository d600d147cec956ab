// The header-settings record, its option setter and the header built from it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "config/object_factory.h"
#include "config/product_tree.h"
#include "config/request_header_settings.h"
#include "proto/cloudquery.pb.h"

namespace nimbix {
namespace {

// A factory whose machine-id provider fails until `fail_first` requests have been made.
class CountingFactory final : public IObjectFactory {
 public:
  // With INT_MAX no request in these tests is ever served, with 0 the first one is, and with 2 the
  // third is the first to succeed.
  explicit CountingFactory(int fail_first, std::u16string id = u"host-1234")
      : fail_first_(fail_first), id_(std::move(id)) {}

  // The request is counted before it is judged, so refusals and requests for another interface
  // count too. With fail_first 2, requests 1 and 2 fail and 3 passes, since 3 <= 2 is false. A
  // refusal leaves *object unwritten.
  HRESULT FactoryCreate(const InterfaceId& iid, void** object) override {
    ++requests;
    if (iid != kIID_IMachineIdProvider || requests <= fail_first_) return kE_NOTIMPL;
    *object = static_cast<IMachineIdProvider*>(&provider_);
    // Counted apart from requests because a refused call owes no Release; the tests compare this
    // number with releases().
    ++handed_out;
    return kS_OK;
  }

  int requests = 0;
  int handed_out = 0;
  int releases() const { return provider_.releases; }

 private:
  class Provider final : public IMachineIdProvider {
   public:
    explicit Provider(const std::u16string& id) : id_(id) {}
    HRESULT QueryInterface(const InterfaceId&, void**) override { return kE_NOINTERFACE; }
    uint32_t AddRef() override { return 2; }
    // Nothing is destroyed here: the provider is a member of the factory and lives as long as it
    // does. The count shows whether the builder gave back what it was handed.
    uint32_t Release() override {
      ++releases;
      return 1;
    }
    HRESULT GetMachineId(char16_t* buffer, uint32_t capacity) override {
      // Pins the buffer size the builder has to offer. With another capacity the machine id would
      // stay empty and the tests expecting host-1234 would fail.
      if (capacity != 512) return kE_INVALIDARG;
      if (fail_text) return kE_FAIL;
      // copy writes no terminator, so one is added by hand. For host-1234 that is nine units and a
      // NUL at index 9; an id given to the factory must stay below 512 units to fit.
      id_.copy(buffer, id_.size());
      buffer[id_.size()] = u'\0';
      return kS_OK;
    }

    int releases = 0;
    bool fail_text = false;

   private:
    // Refers to the id_ of the enclosing factory, which is declared before provider_ and so is
    // built first and destroyed last. A copied factory would still read the id of the one it was
    // copied from.
    const std::u16string& id_;
  };

 public:
  Provider& provider() { return provider_; }

 private:
  int fail_first_;
  std::u16string id_;
  Provider provider_{id_};
};

TEST(RequestHeader, AFreshRecordBuildsTheDefaultHeader) {
  RequestHeaderSettings settings;
  CountingFactory factory(INT_MAX);
  auto header = BuildRequestHeader(&settings, factory);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->version(), 11);
  EXPECT_EQ(header->product_id(), 101);
  EXPECT_TRUE(header->has_machine_id());
  EXPECT_EQ(header->machine_id(), "");
  // An empty option 1 is left out, whereas an empty option 8 is sent as present. Both read as an
  // empty string, so the has_ checks are what tell them apart.
  EXPECT_FALSE(header->has_option_1());
  EXPECT_EQ(header->option_2(), 100);
  EXPECT_TRUE(header->has_option_3());
  EXPECT_EQ(header->option_3(), 0);
  EXPECT_TRUE(header->has_option_4());
  EXPECT_TRUE(header->has_option_8());
  EXPECT_EQ(header->option_8(), "");
  EXPECT_TRUE(header->has_option_9());
  EXPECT_EQ(header->language(), "zh_CN");
  EXPECT_EQ(header->product_name(), "Tavrixsafe.cloud");
  EXPECT_EQ(header->ext_json(), "{\"encoding\":\"UTF-8\"}");
  EXPECT_EQ(header->client_tag(), "cs:1");
  ASSERT_TRUE(header->has_last_req_info());
  EXPECT_EQ(header->last_req_info().ByteSizeLong(), 0u);
  const std::string wire = header->SerializeAsString();
  // The tag is 20 * 8 + 2 = 162, which as a varint is A2 01, followed by length 0. The explicit
  // count of 3 keeps the trailing zero byte in the search text.
  EXPECT_NE(wire.find(std::string("\xA2\x01\x00", 3)), std::string::npos);  // field 20, empty
  // The record keeps the JSON text the build filled in.
  EXPECT_EQ(settings.ext_json, kDefaultExtJson);

  // Overwritten first so that the reset is seen to clear it. The text goes back to empty, not to
  // the default JSON, which a build supplies.
  settings.ext_json = "changed";
  InitHeaderSettings(&settings);
  EXPECT_EQ(settings.ext_json, "");
  EXPECT_EQ(settings.option2, 100);
}

TEST(RequestHeader, EmptyTextsDropOrRestoreTheirFields) {
  RequestHeaderSettings settings;
  CountingFactory factory(INT_MAX);
  // Options 11 and 13 have non-empty defaults, so their absence below shows that the empty text
  // was stored and then left out.
  ASSERT_TRUE(SetHeaderOption(&settings, 11, ""));
  ASSERT_TRUE(SetHeaderOption(&settings, 13, ""));
  ASSERT_TRUE(SetHeaderOption(&settings, 4, ""));
  ASSERT_TRUE(SetHeaderOption(&settings, 10, ""));
  auto header = BuildRequestHeader(&settings, factory);
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->has_product_name());
  EXPECT_FALSE(header->has_client_tag());
  EXPECT_TRUE(header->has_option_4());
  EXPECT_TRUE(header->has_language());
  EXPECT_EQ(header->language(), "");

  ASSERT_TRUE(SetHeaderOption(&settings, 12, "{\"x\":1}"));
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->ext_json(), "{\"x\":1}");
  // The empty text has to displace the one still in the record; the build then treats it as unset
  // and falls back to the default.
  ASSERT_TRUE(SetHeaderOption(&settings, 12, ""));
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->ext_json(), kDefaultExtJson);

  ASSERT_TRUE(SetHeaderOption(&settings, 1, "one"));
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->option_1(), "one");
}

TEST(RequestHeader, EveryOptionReachesItsField) {
  RequestHeaderSettings settings;
  for (int id = 1; id <= kMaxQueryHeaderOption; ++id) {
    // Ten times the id makes the texts differ, so two swapped options would show. The trailing v
    // stays in the text options and ends the number in options 2, 3 and 9, giving 20, 30 and 90.
    ASSERT_TRUE(SetHeaderOption(&settings, id, std::to_string(id * 10) + "v"));
  }
  // Index 1 feeds value2. Index 0 keeps its initial value, and value1 must then be absent.
  settings.last_request[1] = 5;
  CountingFactory factory(INT_MAX);
  auto header = BuildRequestHeader(&settings, factory);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->option_1(), "10v");
  EXPECT_EQ(header->option_2(), 20);
  EXPECT_EQ(header->option_3(), 30);
  EXPECT_EQ(header->option_4(), "40v");
  EXPECT_EQ(header->option_5(), "50v");
  EXPECT_EQ(header->option_6(), "60v");
  EXPECT_EQ(header->option_7(), "70v");
  EXPECT_EQ(header->option_8(), "80v");
  EXPECT_EQ(header->option_9(), 90);
  EXPECT_EQ(header->language(), "100v");
  EXPECT_EQ(header->product_name(), "110v");
  EXPECT_EQ(header->ext_json(), "120v");
  EXPECT_EQ(header->client_tag(), "130v");
  EXPECT_FALSE(header->last_req_info().has_value1());
  EXPECT_EQ(header->last_req_info().value2(), 5);
}

TEST(RequestHeader, NumbersAreReadLikeStrtol) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Digits are read in base 10 up to the first other character, so 0x1A gives 0, as does a blank
  // between sign and digit. Results are clamped to 32 bits: 99999999999 fits a 64-bit long, so the
  // range check of strtol alone would not catch it there.
  const Case cases[] = {
      {"42abc", 42},
      {"abc", 0},
      {"", 0},
      {"  -7", -7},
      {"+15 units", 15},
      {"0x1A", 0},
      {"007", 7},
      {"\t\n12", 12},
      {"- 3", 0},
      {"2147483647", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (int id : {2, 3, 9}) {
      RequestHeaderSettings settings;
      // Text without digits is accepted too: the result speaks for the id, not for the number.
      ASSERT_TRUE(SetHeaderOption(&settings, id, c.text));
      const int32_t stored = id == 2   ? settings.option2
                             : id == 3 ? settings.option3
                                       : settings.option9;
      EXPECT_EQ(stored, c.value) << "option " << id;
    }
  }
}

TEST(RequestHeader, UnknownOptionIdsChangeNothing) {
  // 0 and 14 are the nearest ids on either side of 1 to 13. 20 is the wire field number of the
  // last-request part, but no option id.
  for (int id : {0, 14, -1, 20, INT_MAX}) {
    SCOPED_TRACE(id);
    RequestHeaderSettings settings;
    EXPECT_FALSE(SetHeaderOption(&settings, id, "7"));
    CountingFactory factory(INT_MAX);
    RequestHeaderSettings fresh;
    // Comparing serialized bytes covers all set fields at once. The factory refuses both builds,
    // so the machine id is the same empty text in each.
    EXPECT_EQ(BuildRequestHeader(&settings, factory)->SerializeAsString(),
              BuildRequestHeader(&fresh, factory)->SerializeAsString());
  }
}

TEST(RequestHeader, TheMachineIdIsAskedForUntilOneRequestSucceeds) {
  RequestHeaderSettings settings;
  CountingFactory factory(2);
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "");
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "");
  EXPECT_EQ(factory.requests, 2);
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "host-1234");
  EXPECT_EQ(settings.machine_id, "host-1234");
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "host-1234");
  // The fourth build takes the id from the record, so the count stays at the 3 reached by the
  // first success.
  EXPECT_EQ(factory.requests, 3);
  EXPECT_EQ(factory.releases(), factory.handed_out);
}

TEST(RequestHeader, AProviderWhoseTextFailsIsReleasedAndAskedAgain) {
  RequestHeaderSettings settings;
  CountingFactory factory(0);
  // The factory now succeeds and the text call fails, so the builder holds a provider at the
  // moment of failure and must still release it.
  factory.provider().fail_text = true;
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "");
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "");
  EXPECT_EQ(factory.requests, 2);
  EXPECT_EQ(factory.handed_out, 2);
  EXPECT_EQ(factory.releases(), 2);
  EXPECT_EQ(settings.machine_id, "");
  factory.provider().fail_text = false;
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "host-1234");
  EXPECT_EQ(factory.releases(), 3);
}

TEST(RequestHeader, TheMachineIdComesFromTheBaseModule) {
  ::setenv("NIMBIX_COMPANION_MACHINE_ID", "stand-in-id", 1);
  // No module but the base one is put into the tree, so the id cannot depend on the others.
  test::ProductTree tree;
  tree.AddModule("Tavrixbase64", tree.library_folder());
  CObjectFactory factory(tree.Search());
  RequestHeaderSettings settings;
  EXPECT_EQ(BuildRequestHeader(&settings, factory)->machine_id(), "stand-in-id");
  ::unsetenv("NIMBIX_COMPANION_MACHINE_ID");
}

TEST(RequestHeader, WithoutModulesEveryHeaderHasAnEmptyMachineId) {
  test::ProductTree tree;
  CObjectFactory factory(tree.Search());
  RequestHeaderSettings settings;
  // Repeated builds show that a failed lookup neither stops a later header nor leaves anything in
  // the record.
  for (int build = 0; build < 3; ++build) {
    auto header = BuildRequestHeader(&settings, factory);
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->has_machine_id());
    EXPECT_EQ(header->machine_id(), "");
  }
  EXPECT_EQ(settings.machine_id, "");
}

}  // namespace
}  // namespace nimbix
