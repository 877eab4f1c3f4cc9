// The identity every stress test logs under.
#pragma once

#include <cstring>

#include "ETabul.h"

namespace etabul::stress {

// Zeroes the whole struct before filling it, so any field not set here reads as zero, then stores
// the struct's size in cbSize. Every value is fixed: Data4 runs from 0xA0 to 0xA7 and abDatabaseId
// from 0x10 to 0x1F.
inline ETabulContext StressContext() {
  ETabulContext c;
  std::memset(&c, 0, sizeof c);
  c.cbSize = sizeof c;
  c.nIdNumber = 90210;
  std::strcpy(c.szIdCode, "STRESS");
  c.dwInfo1 = 1;
  c.guidApplication.Data1 = 0x5EED5EED;
  c.guidApplication.Data2 = 0x1234;
  c.guidApplication.Data3 = 0x5678;
  for (int i = 0; i < 8; ++i) c.guidApplication.Data4[i] = static_cast<unsigned char>(0xA0 + i);
  c.adwVersion[0] = 3;
  c.adwVersion[1] = 1;
  c.adwVersion[2] = 4;
  c.adwVersion[3] = 1592;
  std::strcpy(c.szOrigin, "stress");
  for (int i = 0; i < 16; ++i) c.abDatabaseId[i] = static_cast<unsigned char>(0x10 + i);
  std::strcpy(c.szDatabaseName, "StressDB");
  return c;
}

}  // namespace etabul::stress
