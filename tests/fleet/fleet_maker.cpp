// Writes the log folders of a made-up fleet through the library itself, under
// a fake clock: MACHINES machines, each with its own folder
// OUT/machine-NN/Orlenn/Log (and its Weekly subfolder), over DAYS days from
// 2016-01-04, two sessions a working day and about EVENTS events each, with
// counters, a few failed assertions and weekly snapshot values. Machines move
// to newer application versions as the days go by. With "hostile", machine 0
// also logs texts that look like markup, and one with a tab and a line break.
//
// Usage: etabul_fleet_maker OUT MACHINES DAYS EVENTS [hostile]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ETabul.h"
#include "files/write_queue.h"
#include "platform/env.h"
#include "support/test_env.h"

namespace {

const char kHostile[] = "<script>alert(\"x\")</script></svg><b>bold</b> 'quoted' & \"double\"";

// Days since 2016-01-04 (a Monday) as a date.
ETabulDate DayDate(int day, int hour, int minute, int second) {
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const long z = 16804 + day + 719468;  // 2016-01-04 is day 16804 since 1970
  const long era = z / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  ETabulDate date = etabul::testing::MakeDate(y, m, d, hour, minute, second);
  date.wDayOfWeek = static_cast<uint16_t>((day + 1) % 7);  // 2016-01-04 was a Monday (1)
  return date;
}

ETabulContext MachineContext(int machine, int version) {
  ETabulContext c;
  std::memset(&c, 0, sizeof c);
  c.cbSize = sizeof c;
  c.nIdNumber = 1000 + machine;
  std::snprintf(c.szIdCode, sizeof c.szIdCode, "M%02d", machine);
  c.guidApplication =
      GUID{0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  c.adwVersion[0] = 7;
  c.adwVersion[1] = static_cast<uint32_t>(version);
  c.adwVersion[2] = 0;
  c.adwVersion[3] = static_cast<uint32_t>(1200 + 17 * version);
  for (int i = 0; i < 16; ++i) c.abDatabaseId[i] = static_cast<unsigned char>(machine % 4 + i);
  std::strcpy(c.szDatabaseName, "projects.db");
  std::strcpy(c.szOrigin, "plan-studio/desktop");
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT MACHINES DAYS EVENTS [hostile]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const int machines = std::atoi(argv[2]);
  const int days = std::atoi(argv[3]);
  const int events = std::atoi(argv[4]);
  const bool hostile = argc > 5 && std::strcmp(argv[5], "hostile") == 0;
  if (machines <= 0 || days <= 0 || events < 0) {
    std::fprintf(stderr, "%s: MACHINES and DAYS must be positive\n", argv[0]);
    return 2;
  }

  etabul::testing::FakeEnv env(out);
  etabul::platform::ScopedEnv scope(&env);
  env.SetMaxLogSize(0xFFFFFFFFu);
  std::mt19937 random(20160104u);
  for (int m = 0; m < machines; ++m) {
    const std::string folder = out + "/machine-" + (m < 10 ? "0" : "") + std::to_string(m);
    env.SetFolder(folder);
    for (int day = 0; day < days; ++day) {
      if ((day % 7) >= 5 && random() % 4 != 0) continue;  // weekends: now and then
      // Version 7.0 first, then 7.1 and 7.2 as the machine updates.
      const int version = day < days / 3 + m * 2 ? 0 : day < 2 * days / 3 + m * 3 ? 1 : 2;
      const ETabulContext context = MachineContext(m, version);
      for (int s = 0; s < 2; ++s) {
        const int startHour = s == 0 ? 8 + static_cast<int>(random() % 2) : 13;
        env.SetLocalTime(DayDate(day, startHour, static_cast<int>(random() % 60), 0));
        env.SetTicks(0);
        ETabul session;
        if (!session.Start(context)) return 1;
        // Monday's first session sets this week's snapshot values.
        if (s == 0 && day % 7 == 0) {
          ETabulSnapshot* snapshot = session.AllocSnapshot(true);
          if (snapshot) {
            snapshot->SetValue("documents", 20 + day / 7 + static_cast<uint64_t>(m));
            snapshot->SetValue("cache_kib", 2048 + random() % 512);
            snapshot->SetValue("plugins", 3 + static_cast<uint64_t>(version));
            if (hostile && m == 0) snapshot->SetValue(kHostile, 7);
            snapshot->Flush();
            snapshot->Release();
          }
        }
        const int n = events / 2 + static_cast<int>(random() % static_cast<unsigned>(events + 1));
        int minute = 0;
        for (int e = 0; e < n; ++e) {
          // A few ids are common, most are rare.
          const unsigned r = random() % 100;
          const int32_t id = r < 40   ? 100
                             : r < 65 ? 200
                             : r < 80 ? 300
                                      : 400 + static_cast<int>(r % 8);
          minute += static_cast<int>(random() % 3);
          ETabulTimeSpanSet spans(static_cast<short>(random() % 30));
          char text[64];
          std::snprintf(text, sizeof text, "doc=%u|page=%u|zoom=%u",
                        static_cast<unsigned>(random() % 500), static_cast<unsigned>(random() % 40),
                        static_cast<unsigned>(random() % 4 * 25 + 50));
          session.Log(DayDate(day, startHour + minute / 60 % 4, minute % 60, e % 60), spans, id,
                      hostile && m == 0 && e == 0 ? kHostile : text);
          if (e % 25 == 0) session.IncCounter(900 + e % 4, 1 + random() % 5, "counted");
        }
        if (random() % 10 == 0) {
          session.Assert(false, 500 + static_cast<int>(random() % 3), "Save failed",
                         "disk full while writing projects.db", "", 0, nullptr);
        }
        if (hostile && m == 0 && day == 0 && s == 0) {
          session.Assert(false, 666, kHostile, kHostile, kHostile, 0, nullptr);
          session.Log(777, "tab\there\nnext line");
        }
        // Sessions last from a minute to several hours.
        const uint32_t seconds = 60 + static_cast<uint32_t>(random() % (s == 0 ? 14400 : 3600));
        env.AdvanceTicks(seconds * 1000);
        env.SetLocalTime(DayDate(day, startHour + static_cast<int>(seconds / 3600),
                                 static_cast<int>(seconds / 60 % 60), 0));
        if (!session.Stop()) return 1;
      }
    }
  }
  // A released snapshot is written in the background: let those writes end
  // before the fake Env they use goes.
  return etabul::WaitForBackgroundWrites(10000) ? 0 : 1;
}
