// Writes one machine's log files whose texts a database loader must keep
// byte for byte: quotes, backslashes, tabs, line breaks, SQL-looking text,
// multi-byte UTF-8 and bytes that are not UTF-8 (logged as U+FFFD), in log
// records and in error records (with binary data). Each text is logged with
// its own id (800 + its index), so a test can ask for it by id.
//
// Usage: etabul_texts_maker OUT
#include <cstdio>
#include <cstring>
#include <string>

#include "ETabul.h"
#include "files/write_queue.h"
#include "platform/env.h"
#include "support/test_env.h"

namespace {

const char* const kTexts[] = {
    "it's \"quoted\" and back\\slashed",         "tab\there\nnext line\r\nand a carriage return",
    "not UTF-8: \xff\xfe \xc3\x28 \x80 end",     "'; DROP TABLE files; --",
    "\xe2\x82\xac valid UTF-8 \xf0\x9f\x98\x80",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  etabul::testing::FakeEnv env(argv[1]);
  etabul::platform::ScopedEnv scope(&env);
  env.SetFolder(std::string(argv[1]) + "/machine-texts");
  env.SetLocalTime(etabul::testing::MakeDate(2016, 3, 14, 12, 34, 56));
  env.SetTicks(0);
  ETabulContext c;
  std::memset(&c, 0, sizeof c);
  c.cbSize = sizeof c;
  c.nIdNumber = 4711;
  std::strcpy(c.szIdCode, "TX");
  c.adwVersion[0] = 7;
  std::strcpy(c.szDatabaseName, "texts.db");
  ETabul session;
  if (!session.Start(c)) return 1;
  const unsigned char data[6] = {0, 1, '\t', '\n', 0xfe, 0xff};
  int id = 800;
  for (const char* text : kTexts) {
    session.Log(id, text);
    session.Assert(false, id, text, text, text, sizeof data, data);
    ++id;
  }
  env.AdvanceTicks(60000);
  if (!session.Stop()) return 1;
  return etabul::WaitForBackgroundWrites(10000) ? 0 : 1;
}
