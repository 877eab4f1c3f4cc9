// A host that ends its session and returns from main at once, through the
// flat functions of the shared library only: background writes of 50-record
// batches and a snapshot's last values are still under way when TBL_Exit is
// called. Usage: etabul_exit_host <identity code>
#include <cstdio>
#include <cstring>
#include <string>

#include "ETabul.h"

const int kEvents = 1000;
const int kValues = 50;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <identity code>\n", argv[0]);
    return 2;
  }
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  std::strncpy(context.szIdCode, argv[1], 13);
  context.adwVersion[0] = 1;
  TBL_HSESSION session = TBL_Init(&context);
  if (session == nullptr) return 1;
  // With the start record: twenty batches handed to background writes, and
  // one record pending.
  const std::string text(2000, 'x');
  for (int i = 0; i < kEvents; ++i) TBL_LogArgs(session, i, text.c_str());
  TBL_HSNAPSHOT snapshot = TBL_AllocSnapshot(session, 1);
  if (snapshot == nullptr) return 1;
  for (int i = 0; i < kValues; ++i) {
    const std::string name = "value " + std::to_string(i);
    TBL_SetSnapshotValue(snapshot, name.c_str(), static_cast<uint32_t>(i));
  }
  TBL_FreeSnapshot(snapshot);  // its values go to a background write
  TBL_Exit(session);
  return 0;
}
