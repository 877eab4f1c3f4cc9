// The options-file reader: any bytes as LogServiceOptions.xml. A session is
// constructed over an Env that serves the input as the options file and
// keeps everything else off the disk; the switch it reports must be the one
// a plain reading of the rule gives (the text up to its first zero byte; the
// first "IsLoggingEnabled", blanks, ">", the value up to the next "<" without
// blanks around it, one of five words).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ETabul.h"
#include "fuzz_common.h"
#include "platform/env.h"

namespace {

using etabul::platform::Env;
using etabul::platform::EnvWrapper;
using etabul::platform::LogFile;
using etabul::platform::OpenResult;

// Serves the options file from memory; no folder, file or thread is made.
class OptionsEnv : public EnvWrapper {
 public:
  OptionsEnv() : EnvWrapper(Env::Default()) {}
  std::string content;
  bool asked = false;

  std::string LocalAppDataFolder() override { return "/fuzz-appdata"; }
  bool ReadTextFile(const std::string& path, size_t maxBytes, std::string* out) override {
    static const char kName[] = "/Orlenn/WebClient/LogServiceOptions.xml";
    etabul::fuzz::Check(path == std::string("/fuzz-appdata") + kName, "options path");
    asked = true;
    *out = content.substr(0, maxBytes);
    return true;
  }
  bool CreateFolder(const std::string&) override { return false; }
  uint64_t FolderSize(const std::string&) override { return 0; }
  bool Exists(const std::string&) override { return false; }
  bool ReadMaxLogSize(uint32_t*) override { return false; }
  bool StartThread(etabul::platform::ThreadFunction, void*) override { return false; }
  OpenResult OpenLogFile(const std::string&, std::unique_ptr<LogFile>*) override {
    return OpenResult::kFailed;
  }
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The rule, written out on its own, over the file read as a text (up to its
// first zero byte). 0: the switch stays as it was (on).
int Expected(std::string text) {
  text = text.substr(0, text.find('\0'));
  const size_t at = text.find("IsLoggingEnabled");
  if (at == std::string::npos) return 0;
  size_t p = at + 16;
  while (p < text.size() && Blank(text[p])) ++p;
  if (p >= text.size() || text[p] != '>') return 0;
  ++p;
  while (p < text.size() && Blank(text[p])) ++p;
  const size_t lt = text.find('<', p);
  if (lt == std::string::npos) return 0;
  size_t end = lt;
  while (end > p && Blank(text[end - 1])) --end;
  std::string value = text.substr(p, end - p);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* word : {"true", "yes", "oui", "ok", "1"}) {
    if (value == word) return 1;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OptionsEnv* env = new OptionsEnv;
  static etabul::platform::ScopedEnv* scope = new etabul::platform::ScopedEnv(env);
  (void)scope;
  env->content.assign(reinterpret_cast<const char*>(data), size);
  env->asked = false;

  ETabul session;
  etabul::fuzz::Check(env->asked, "the constructor reads the options file");
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  context.cbSize = sizeof context;
  session.Start(context);
  const bool enabled = session.IsLoggingEnabledA();
  etabul::fuzz::Check(enabled == (Expected(env->content) >= 0), "logging switch");
  // Destroyed without Stop: the pending start record goes unwritten.
  return 0;
}
