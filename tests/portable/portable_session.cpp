// Writes one scripted session on a fixed clock into a folder, then prints
// every file it made: its path under the folder, size, MD5 and bytes in hex.
// Built for Linux and for Windows, the two listings must be identical: the
// file names and contents do not depend on the platform.
//   etabul_portable_session FOLDER [OUTPUT]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/md5.h"
#include "files/write_queue.h"
#include "platform/env.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using etabul::platform::Env;

// The platform's Env with a clock that moves only when the script says, a
// folder of the script's, and no machine-wide setting.
class ScriptEnv : public etabul::platform::EnvWrapper {
 public:
  explicit ScriptEnv(std::string folder)
      : EnvWrapper(Env::Default()), m_folder(std::move(folder)) {}

  void Set(uint32_t ticks, uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
           uint16_t minute, uint16_t second) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ticks = ticks;
    std::memset(&m_now, 0, sizeof m_now);
    m_now.wYear = year;
    m_now.wMonth = month;
    m_now.wDay = day;
    m_now.wHour = hour;
    m_now.wMinute = minute;
    m_now.wSecond = second;
    m_now.wMilliseconds = 250;
  }

  // Background writes read the clock too.
  uint32_t TickCount() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ticks;
  }
  void LocalTime(SYSTEMTIME* now) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    *now = m_now;
  }
  std::string LocalAppDataFolder() override { return m_folder; }
  bool ReadMaxLogSize(uint32_t*) override { return false; }

 private:
  std::string m_folder;
  std::mutex m_mutex;
  uint32_t m_ticks = 0;
  SYSTEMTIME m_now{};
};

// The tests' full context, with an origin of its own and the reserved bytes
// left zero.
ETabulContext Context() {
  ETabulContext c = etabul::testing::FullContext();
  c.byReserved1 = 0;
  c.byReserved2 = 0;
  std::memset(c.szOrigin, 0, sizeof c.szOrigin);
  std::strcpy(c.szOrigin, "portable");
  return c;
}

void RunScript(ScriptEnv* env) {
  // The same letters on every platform: e with an acute accent in the
  // process's ANSI code page (one byte in Windows-1252, two in UTF-8).
  const std::string eAcute =
      Env::Current()->AnsiToUtf8("\xE9", 1) == "\xC3\xA9" ? "\xE9" : "\xC3\xA9";
  const std::string accented = "caf" + eAcute + " cr" + eAcute + "me";

  env->Set(1000, 2016, 3, 14, 12, 34, 56);
  ETabul session;
  session.Start(Context());
  session.Log(1);
  session.Log(2, "plain text");
  session.Log(3, accented.c_str());
  ETabulDictionnary values;
  values.SetValue("screen", "main");
  values.SetValue("user", ("r" + eAcute + "mi").c_str());
  session.Log(4, values);
  ETabulDate when;
  std::memset(&when, 0, sizeof when);
  when.wYear = 2016;
  when.wMonth = 3;
  when.wDay = 13;
  when.wHour = 23;
  when.wMinute = 59;
  when.wSecond = 59;
  session.Log(when,
              ETabulTimeSpanSet(ETabulTimeSpan(90, ETabulTimeSpan::Seconds),
                                ETabulTimeSpan(3, ETabulTimeSpan::Hours), ETabulTimeSpan(short{0})),
              5, "durations");
  for (int i = 0; i < 3; ++i) session.IncCounter(6);
  session.IncCounter(7, 5u, "five");
  session.IncCounter(7, 6u, "five");
  session.Assert(true, 8, "holds");
  const unsigned char data[5] = {0, 1, 2, 0xFE, 0xFF};
  session.Assert(false, 9, "first", accented.c_str(), "third", sizeof data, data);

  env->Set(91500, 2016, 3, 14, 12, 36, 26);
  ETabulSnapshot* snapshot = session.AllocSnapshot(true);
  if (snapshot != nullptr) {
    snapshot->SetValue("memory", 3400);
    snapshot->SetValue("wide", 0x100000005ull);  // only the low 32 bits are kept
    snapshot->Flush();
    snapshot->SetValue("after flush", 1);
    snapshot->Release();  // a background write of the last value
  }

  unsigned char otherId[16];
  for (int i = 0; i < 16; ++i) otherId[i] = static_cast<unsigned char>(0xF0 + i);
  session.ResetDB("Other", otherId);
  session.Log(10, "other database");
  env->Set(1000 + 7200000, 2016, 3, 14, 14, 34, 56);
  session.Stop();

  // The flat interface, with a context record shorter than the library's.
  ETabulContext small = Context();
  small.cbSize = 100;
  TBL_HSESSION flat = TBL_Init(&small);
  TBL_LogDurationsArgs(flat, &when, 10, 20, 30, 11, "flat");
  TBL_HDICTIONNARY pairs = TBL_AllocDictionnary();
  TBL_SetValue(pairs, "a", "1");
  TBL_SetValue(pairs, "b", accented.c_str());
  TBL_IncCounterValueDictionnary(flat, 12, 4294967295u, pairs);
  TBL_FreeDictionnary(pairs);
  TBL_Exit(flat);

  etabul::WaitForBackgroundWrites(10000);
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [OUTPUT]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code error;
  fs::remove_all(folder, error);
  if (!fs::create_directories(folder, error)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 2;
  }
  {
    ScriptEnv env(fs::absolute(folder).string());
    etabul::platform::ScopedEnv scope(&env);
    RunScript(&env);
  }

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file())
      files.push_back(entry.path().lexically_relative(folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  std::string listing;
  for (const std::string& name : files) {
    std::ifstream in(folder / fs::path(name), std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    unsigned char digest[16];
    etabul::Md5(bytes.data(), static_cast<unsigned>(bytes.size()), digest);
    listing += name + " " + std::to_string(bytes.size()) + " " + Hex(digest, 16) + "\n";
    for (size_t at = 0; at < bytes.size(); at += 32) {
      listing += "  " + Hex(bytes.data() + at, std::min<size_t>(32, bytes.size() - at)) + "\n";
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "the session wrote no file\n");
    return 1;
  }
  if (argc == 3) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << listing;
    if (!out) return 2;
  } else {
    std::fwrite(listing.data(), 1, listing.size(), stdout);
  }
  return 0;
}
