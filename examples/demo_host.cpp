// Demo host: shows today's date as the library sees it.
#include <cstdio>

#include "ETabul.h"

int main() {
  ETabulDate now;
  now.SetNow();
  std::printf("today %04u-%02u-%02u: %u seconds since 2000, week %u\n", now.wYear, now.wMonth,
              now.wDay, static_cast<unsigned>(now.AsOffset()),
              static_cast<unsigned>(now.WeekNumber()));
  return 0;
}
