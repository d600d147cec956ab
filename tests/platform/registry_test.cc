/*
 * Checks where the settings file is looked for and how a program's entry is read from it. The
 * location depends on environment variables, which belong to the whole process, so the fixture
 * clears them before each test and puts them back afterwards. Tests then set just the variables
 * they need and write the file into a temporary folder.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace nimbix::platform {
namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class AppPaths : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // The value is copied because the pointer from getenv may become invalid once the
      // environment changes.
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      // Entries pair with kVariables by index. An empty optional means the variable was not set,
      // which differs from being set to an empty string.
      if (saved_[i]) {
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
  }
  static constexpr const char* kVariables[] = {"NIMBIX_APP_PATHS", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
  test::TempDir dir_;
};

TEST_F(AppPaths, SettingsFileLocation) {
  EXPECT_EQ(AppPathsFile(), "");
  // Variables are added from the weakest to the strongest while the earlier ones stay set, so each
  // step shows that the new one takes precedence.
  setenv("HOME", "/home/h", 1);
  EXPECT_EQ(AppPathsFile(), "/home/h/.config/nimbix/app-paths");
  setenv("XDG_CONFIG_HOME", "", 1);  // empty counts as unset
  EXPECT_EQ(AppPathsFile(), "/home/h/.config/nimbix/app-paths");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(AppPathsFile(), "/cfg/nimbix/app-paths");
  setenv("NIMBIX_APP_PATHS", "/etc-like/app-paths.conf", 1);
  EXPECT_EQ(AppPathsFile(), "/etc-like/app-paths.conf");
}

TEST_F(AppPaths, ReadsTheEntryOfTheProgram) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> value;
  };
  // The length limit includes the slash: one slash and kMaxAppPathLength - 1 letters just fit, and
  // one letter more makes the entry fail instead of being cut.
  const Case kCases[] = {
      {"plain", "Tavrixsafe.exe=/opt/tavrix\n", "/opt/tavrix"},
      {"no_final_newline", "Tavrixsafe.exe=/opt/tavrix", "/opt/tavrix"},
      {"case_and_blanks", "  tavrixsafe.EXE\t=  /opt/t x  \r\n", "/opt/t x"},
      {"comment_skipped", "# Tavrixsafe.exe=/no\n\nTavrixsafe.exe=/yes\n", "/yes"},
      {"other_programs", "Other.exe=/o\nTavrixsafe.exe.bak=/b\nTavrixsafe.exe=/t\n", "/t"},
      {"first_wins", "Tavrixsafe.exe=/first\nTavrixsafe.exe=/second\n", "/first"},
      {"equals_in_value", "Tavrixsafe.exe=/a=b\n", "/a=b"},
      {"longest", "Tavrixsafe.exe=/" + std::string(kMaxAppPathLength - 1, 'a'),
       "/" + std::string(kMaxAppPathLength - 1, 'a')},
      {"too_long", "Tavrixsafe.exe=/" + std::string(kMaxAppPathLength, 'a'), std::nullopt},
      {"empty_value", "Tavrixsafe.exe=  \n", std::nullopt},
      {"no_equals", "Tavrixsafe.exe /opt\n", std::nullopt},
      {"absent", "Other.exe=/o\n", std::nullopt},
      {"empty_file", "", std::nullopt},
  };
  setenv("NIMBIX_APP_PATHS", dir_.File("app-paths").c_str(), 1);
  for (const Case& c : kCases) {
    dir_.Write("app-paths", c.content);
    // The marker must survive each case without a usable value.
    std::string value = "untouched";
    EXPECT_EQ(ReadAppPathValue("Tavrixsafe.exe", &value), c.value.has_value()) << c.name;
    EXPECT_EQ(value, c.value.value_or("untouched")) << c.name;
  }
}

TEST_F(AppPaths, DefaultLocationAndMissingFiles) {
  std::string value = "untouched";
  EXPECT_FALSE(ReadAppPathValue("Tavrixsafe.exe", &value));  // no location at all

  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  EXPECT_FALSE(ReadAppPathValue("Tavrixsafe.exe", &value));  // no file yet
  dir_.Write("nimbix/app-paths", "Tavrixsafe.exe=/from/xdg\n");
  ASSERT_TRUE(ReadAppPathValue("Tavrixsafe.exe", &value));
  EXPECT_EQ(value, "/from/xdg");

  // The file under XDG_CONFIG_HOME still holds a matching entry. An override that names a missing
  // file must fail and not fall back to it.
  setenv("NIMBIX_APP_PATHS", dir_.File("elsewhere").c_str(), 1);
  value = "untouched";
  EXPECT_FALSE(ReadAppPathValue("Tavrixsafe.exe", &value));
  EXPECT_FALSE(ReadAppPathValue("", &value));
  EXPECT_EQ(value, "untouched");
}

}  // namespace
}  // namespace nimbix::platform
