#include "platform/clock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/time.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/temp_dir.h"

namespace nimbix::platform {
namespace {

// How far a tick-count difference may be off: Windows' tick count moves in steps of the
// system timer (10 to 16 ms; measured under Wine too), the POSIX one by the millisecond.
#ifdef _WIN32
constexpr uint32_t kTickStepMs = 16;
#else
constexpr uint32_t kTickStepMs = 1;
#endif

TEST(Clock, TickCountAdvancesWithSleeps) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t before = TickCountMs();
  SleepMs(30);
  uint32_t after = TickCountMs();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_GE(elapsed, 30);
  // Unsigned difference, as callers must compute it across the 2^32 wrap.
  uint32_t ticks = after - before;
  EXPECT_GE(ticks, 30u - kTickStepMs);
  EXPECT_LE(ticks, static_cast<uint32_t>(elapsed) + kTickStepMs);
}

TEST(Clock, UnixSecondsIsWallClockTime) {
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t now = UnixSeconds();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  // std::time may read a coarse clock that trails the precise one by up to a tick.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after + 1);
  EXPECT_GT(now, 1700000000);  // later than November 2023
}

struct DosCase {
  LocalTime time;
  uint32_t packed;
};

TEST(DosDateTime, PacksDateHighAndTimeLow) {
  const DosCase kCases[] = {
      {{1980, 1, 1, 0, 0, 0}, 0x00210000u},
      {{2024, 2, 29, 13, 45, 31}, 0x585D6DAFu},  // odd seconds round down
      {{2024, 2, 29, 13, 45, 30}, 0x585D6DAFu},
      {{2107, 12, 31, 23, 59, 58}, 0xFF9FBF7Du},
      {{2016, 12, 31, 23, 59, 60}, 0x499FBF7Du},  // a leap second is kept as :59
  };
  for (const DosCase& c : kCases) {
    uint32_t packed = 0;
    ASSERT_TRUE(ToDosDateTime(c.time, &packed)) << c.time.year;
    EXPECT_EQ(packed, c.packed) << std::hex << packed;
  }
}

TEST(DosDateTime, RefusesWhatTheFormatCannotHold) {
  const LocalTime kBad[] = {
      {1979, 12, 31, 23, 59, 59}, {2108, 1, 1, 0, 0, 0},  {2000, 0, 1, 0, 0, 0},
      {2000, 13, 1, 0, 0, 0},     {2000, 1, 0, 0, 0, 0},  {2000, 1, 32, 0, 0, 0},
      {2000, 1, 1, 24, 0, 0},     {2000, 1, 1, 0, 60, 0}, {2000, 1, 1, 0, 0, 61},
      {2000, 1, 1, -1, 0, 0},     {2000, 1, 1, 0, 0, -1},
  };
  for (const LocalTime& t : kBad) {
    uint32_t packed = 0x12345678;
    EXPECT_FALSE(ToDosDateTime(t, &packed)) << t.year << "-" << t.month << "-" << t.day << " "
                                            << t.hour << ":" << t.minute << ":" << t.second;
    EXPECT_EQ(packed, 0x12345678u);
  }
}

#ifndef _WIN32
// Runs the test body in a chosen time zone (POSIX TZ rules need no time-zone database).
class FileTimes : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string FileWithMtime(time_t when) {
    std::string path = dir_.Write("f.bin", "x");
    struct timeval times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(utimes(path.c_str(), times), 0);
    return path;
  }
  test::TempDir dir_;
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(FileTimes, LastWriteTimeIsConvertedToLocalTime) {
  const std::string path = FileWithMtime(1709214331);  // 2024-02-29 13:45:31 UTC
  struct Case {
    const char* tz;
    LocalTime expected;
    uint32_t dos;
  };
  const Case kCases[] = {
      {"UTC0", {2024, 2, 29, 13, 45, 31}, 0x585D6DAFu},
      {"CST-8", {2024, 2, 29, 21, 45, 31}, 0x585DADAFu},
      {"EST5", {2024, 2, 29, 8, 45, 31}, 0x585D45AFu},
      {"ZZZ-12", {2024, 3, 1, 1, 45, 31}, 0x58610DAFu},  // the date moves on
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    UseZone(c.tz);
    LocalTime local;
    ASSERT_TRUE(FileLastWriteLocalTime(path, &local));
    EXPECT_EQ(local.year, c.expected.year);
    EXPECT_EQ(local.month, c.expected.month);
    EXPECT_EQ(local.day, c.expected.day);
    EXPECT_EQ(local.hour, c.expected.hour);
    EXPECT_EQ(local.minute, c.expected.minute);
    EXPECT_EQ(local.second, c.expected.second);
    uint32_t dos = 0;
    ASSERT_TRUE(FileDosDateTime(path, &dos));
    EXPECT_EQ(dos, c.dos) << std::hex << dos;
  }
}

TEST_F(FileTimes, MissingFilesAndPre1980TimesGiveNoDosTime) {
  UseZone("UTC0");
  uint32_t dos = 7;
  EXPECT_FALSE(FileDosDateTime(dir_.File("missing"), &dos));
  EXPECT_FALSE(FileDosDateTime("", &dos));
  LocalTime local;
  EXPECT_FALSE(FileLastWriteLocalTime(dir_.File("missing"), &local));

  const std::string old = FileWithMtime(86400);  // 1970-01-02
  ASSERT_TRUE(FileLastWriteLocalTime(old, &local));
  EXPECT_EQ(local.year, 1970);
  EXPECT_EQ(local.day, 2);
  EXPECT_FALSE(FileDosDateTime(old, &dos));
  EXPECT_EQ(dos, 7u);
}

#endif  // _WIN32

}  // namespace
}  // namespace nimbix::platform
