// The file-name builder with any context, any clock and buffers of several
// sizes. The path always stays inside its folder: it is the folder, one
// separator and a name without separators or characters Windows reserves,
// which is never "." or ".."; the name is the number, the code (its unsafe
// bytes as %XX), 32 digest digits, for the weekly slot the year and week,
// and the extension. A path that does not fit leaves the buffer empty.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/file_naming.h"
#include "fuzz_common.h"
#include "platform/env.h"

namespace {

using etabul::fuzz::Check;

// The clock of the weekly suffix comes from the input.
class ClockEnv : public etabul::platform::EnvWrapper {
 public:
  ClockEnv() : EnvWrapper(etabul::platform::Env::Default()) {}
  SYSTEMTIME now{};
  void LocalTime(SYSTEMTIME* out) override { *out = now; }
};

const char* const kFolders[] = {
    "/home/user/.local/share/Orlenn/Log",
    "/home/user/.local/share/Orlenn/Log/Weekly",
    "/",
    "relative",
    "/a/folder/of/exactly/one/hundred/and/ninety/characters/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
    "/a/long/folder/"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
};
const size_t kSizes[] = {1, 2, 40, 262, 4096};

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ClockEnv* env = new ClockEnv;
  static etabul::platform::ScopedEnv* scope = new etabul::platform::ScopedEnv(env);
  (void)scope;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t pick = data[1];
  data += 2;
  size -= 2;
  ETabulContext context;
  std::memset(&context, 0, sizeof context);
  const size_t taken = size < sizeof context ? size : sizeof context;
  std::memcpy(&context, data, taken);
  std::memset(&env->now, 0, sizeof env->now);
  if (size > taken) {
    const size_t more = size - taken < sizeof env->now ? size - taken : sizeof env->now;
    std::memcpy(&env->now, data + taken, more);
  }

  const int errors = flags & 1;
  const int weekly = (flags >> 1) & 1;
  const std::string folder = kFolders[pick % (sizeof kFolders / sizeof kFolders[0])];
  const size_t capacity = kSizes[(pick / 8) % (sizeof kSizes / sizeof kSizes[0])];
  // Exactly the capacity on the heap, so a write past it is caught.
  std::vector<char> path(capacity, '\x55');
  BuildFileName(context, folder.c_str(), errors, weekly, path.data(), path.size());
  const void* end = std::memchr(path.data(), 0, path.size());
  Check(end != nullptr, "the path is terminated inside its buffer");
  const std::string full(path.data());

  // What the name must be, from the context's fields.
  int64_t number;
  std::memcpy(&number, reinterpret_cast<const char*>(&context) + offsetof(ETabulContext, nIdNumber),
              sizeof number);
  std::string numberText;
  if (number != 0) numberText = std::to_string(number);
  std::string code;
  for (size_t i = 0; i < 13 && context.szIdCode[i] != '\0'; ++i) code += context.szIdCode[i];
  const std::string extension = errors ? ".error" : ".log";
  size_t codeEscapedLength = 0;
  for (unsigned char c : code) {
    const bool unsafe = c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*%", c) != nullptr;
    codeEscapedLength += unsafe ? 3 : 1;
  }
  std::string week;
  if (weekly) {
    ETabulDate now(&env->now);
    char text[32];
    std::snprintf(text, sizeof text, "_%04u%02u", static_cast<unsigned>(now.wYear),
                  static_cast<unsigned>(now.WeekNumber()));
    week = text;
  }
  const size_t nameLength =
      numberText.size() + 1 + codeEscapedLength + 1 + 32 + week.size() + extension.size();

  if (full.empty()) {
    Check(folder.size() + 1 + nameLength + 1 > capacity, "a path that fits is built");
    return 0;
  }
  Check(full.size() + 1 <= capacity, "the path fits its buffer");
  Check(full.compare(0, folder.size(), folder) == 0 && full[folder.size()] == '/',
        "the path starts with the folder and one separator");
  const std::string name = full.substr(folder.size() + 1);
  Check(name != "." && name != ".." && !name.empty(), "the name is a name");
  for (unsigned char c : name) {
    Check(c >= 0x20 && c != 0x7F && std::strchr("<>:\"/\\|?*", c) == nullptr,
          "no separator, reserved character or control character in the name");
  }
  Check(name.size() == nameLength, "the name's length");
  Check(name.compare(0, numberText.size() + 1, numberText + "_") == 0, "the number");
  // The code, with its escapes undone.
  std::string decoded;
  size_t p = numberText.size() + 1;
  const size_t codeEnd = p + codeEscapedLength;
  while (p < codeEnd) {
    if (name[p] == '%') {
      const int high = HexValue(name[p + 1]);
      const int low = HexValue(name[p + 2]);
      Check(high >= 0 && low >= 0, "an escape is %XX in upper-case hex");
      decoded += static_cast<char>(high * 16 + low);
      p += 3;
    } else {
      decoded += name[p++];
    }
  }
  Check(decoded == code, "the code, cut to 13 characters");
  Check(name[codeEnd] == '_', "the separator after the code");
  for (size_t i = codeEnd + 1; i < codeEnd + 33; ++i) Check(IsLowerHex(name[i]), "the digest");
  Check(name.substr(codeEnd + 33) == week + extension, "the week and the extension");
  return 0;
}
