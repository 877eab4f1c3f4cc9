#include "platform/env.h"

#include <gtest/gtest.h>

#include "platform/calendar.h"
#include "platform/sync.h"

namespace etabul::platform {
namespace {

TEST(EnvTest, GuidTextIsRegistryForm) {
  const GUID guid = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  EXPECT_EQ(Env::Default()->GuidText(guid), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  const GUID zero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(Env::Default()->GuidText(zero), "{00000000-0000-0000-0000-000000000000}");
  const GUID all = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}};
  EXPECT_EQ(Env::Default()->GuidText(all), "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
}

TEST(EnvTest, LocalTimeIsAValidDateWithItsDayOfWeek) {
  SYSTEMTIME now;
  Env::Default()->LocalTime(&now);
  uint64_t seconds = 0;
  ASSERT_TRUE(CivilSecondsSince1601(now, &seconds));
  // 1970-01-01 was a Thursday (4).
  const int64_t days = DaysFromCivil(now.wYear, now.wMonth, now.wDay);
  EXPECT_EQ(now.wDayOfWeek, static_cast<uint16_t>(((days % 7) + 7 + 4) % 7));
  EXPECT_GE(now.wYear, 2020);
}

TEST(EnvTest, TickCountAdvancesAtLeastTheSleep) {
  Env* env = Env::Default();
  const uint32_t before = env->TickCount();
  env->SleepMs(20);
  // Windows' tick count moves in steps of up to about 16 ms.
  EXPECT_GE(static_cast<uint32_t>(env->TickCount() - before), 4u);
}

struct ThreadProbe {
  ETabulHandle done;
  int argumentSeen = 0;
};

TEST(EnvTest, StartThreadRunsTheFunction) {
  ThreadProbe probe;
  probe.done = CreateAutoResetEvent();
  ASSERT_NE(probe.done, nullptr);
  ASSERT_TRUE(Env::Default()->StartThread(
      [](void* argument) {
        ThreadProbe* p = static_cast<ThreadProbe*>(argument);
        p->argumentSeen = 42;
        SignalEvent(p->done);
      },
      &probe));
  WaitEvent(probe.done);
  EXPECT_EQ(probe.argumentSeen, 42);
  CloseEvent(probe.done);
}

TEST(EnvTest, ScopedEnvNestsAndRestores) {
  Env* platform = Env::Default();
  EXPECT_EQ(Env::Current(), platform);
  EnvWrapper outer(platform);
  EnvWrapper inner(&outer);
  {
    ScopedEnv first(&outer);
    EXPECT_EQ(Env::Current(), &outer);
    {
      ScopedEnv second(&inner);
      EXPECT_EQ(Env::Current(), &inner);
    }
    EXPECT_EQ(Env::Current(), &outer);
  }
  EXPECT_EQ(Env::Current(), platform);
}

}  // namespace
}  // namespace etabul::platform
