// A short session through the installed header and library: the classes and
// the flat functions.
#include <ETabul.h>

#include <cstdio>
#include <cstring>

int main() {
  ETabulContext context;
  std::memset(static_cast<void*>(&context), 0, sizeof context);
  context.cbSize = sizeof context;
  context.nIdNumber = 42;
  std::strcpy(context.szIdCode, "CONSUMER");
  context.adwVersion[0] = 1;

  ETabul session;
  if (!session.Start(context)) return 1;
  if (!session.IsLoggingEnabledA()) return 2;
  ETabulDictionnary values;
  values.SetValue("from", "consumer");
  session.Log(1, values);
  session.IncCounter(2);
  session.Assert(false, 3, "consumer assertion");
  if (!session.Stop()) return 3;

  // The flat interface, on a second identity.
  context.nIdNumber = 43;
  TBL_HSESSION flat = TBL_Init(&context);
  if (flat == nullptr) return 4;
  TBL_LogArgs(flat, 5, "flat");
  if (TBL_Flush(flat) != 1) return 5;
  TBL_Exit(flat);

  std::printf("consumer: sessions written\n");
  return 0;
}
