// The process-wide companions find their modules from where the code itself was loaded. This
// test executable is built into the library folder of a product tree (the stand-ins beside it,
// lingua64 and the URL configuration one folder up), as libNimbix.so would be installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "config/base_urls.h"
#include "config/companion_ref.h"
#include "config/object_factory.h"
#include "config/request_header_settings.h"
#include "config/url_configuration.h"
#include "config/utility_module.h"
#include "platform/module.h"
#include "proto/cloudquery.pb.h"

namespace nimbix {
namespace {

class ProcessCompanionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build's umask decides the folders' modes; the trust hook wants them closed.
    std::string folder = platform::OwnModulePath();
    ASSERT_FALSE(folder.empty());
    for (int up = 0; up < 2; ++up) {
      folder = folder.substr(0, folder.rfind('/'));
      ::chmod(folder.c_str(), 0755);
    }
    ::setenv("NIMBIX_COMPANION_MACHINE_ID", "process-machine", 1);
  }
};

TEST_F(ProcessCompanionsTest, TheFactoryAndTheUtilityModuleLoadFromTheLibraryFolder) {
  EXPECT_TRUE(ProcessObjectFactory().base_loaded());
  EXPECT_TRUE(ProcessObjectFactory().conf_loaded());
  CompanionRef<IProtectedFileReader> reader;
  EXPECT_EQ(UtilCreateObject(reader.PutVoid()), kS_OK);
  EXPECT_TRUE(reader);
  CompanionRef<IXmlNode> document;
  EXPECT_EQ(FactoryCreate(kIID_IXmlDocument, document.PutVoid()), kS_OK);
}

TEST_F(ProcessCompanionsTest, HeadersCarryTheMachineIdOfTheBaseModule) {
  RequestHeaderSettings settings;
  auto header = BuildRequestHeader(&settings);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->machine_id(), "process-machine");
}

TEST_F(ProcessCompanionsTest, TheUrlConfigurationOfTheProductFillsTheSlots) {
  LoadUrlConfiguration();
  std::string url;
  ASSERT_TRUE(GetBaseUrl(kBaseUrlQuery, &url));
  EXPECT_EQ(url, "http://process-query.test/MobiVirusCheck");
  ASSERT_TRUE(GetBaseUrl(kBaseUrlToken, &url));
  EXPECT_EQ(url, "http://process-token.test/MobiPreVirusDetection.php");
  ASSERT_TRUE(GetBaseUrl(kBaseUrlUpload, &url));
  EXPECT_EQ(url, DefaultBaseUrl(kBaseUrlUpload));
}

}  // namespace
}  // namespace nimbix
