#include "files/file_naming.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "files/md5.h"
#include "platform/env.h"

namespace {

// Context fields are read by copy: the record is packed, so its fields may
// sit at addresses their types cannot be read from directly.
template <typename T>
T Field(const ETabulContext& context, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&context) + offset, sizeof value);
  return value;
}

// The identity code as the name uses it: at most 13 characters, read within
// its 16 bytes.
std::string IdCode(const ETabulContext& context) {
  const char* code = reinterpret_cast<const char*>(&context) + offsetof(ETabulContext, szIdCode);
  size_t length = 0;
  while (length < 13 && code[length] != '\0') ++length;
  return std::string(code, length);
}

// A byte that may not appear as itself in a file name: separators, the
// characters Windows reserves, control characters, and the escape mark.
bool MustEscape(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*%", c) != nullptr;
}

std::string EscapeForName(const std::string& code) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : code) {
    if (MustEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

namespace etabul {

std::string IdentityText(const ETabulContext& context) {
  GUID guid = Field<GUID>(context, offsetof(ETabulContext, guidApplication));
  std::string guidText = platform::Env::Current()->GuidText(guid);
  // Without its braces.
  if (guidText.size() >= 2 && guidText.front() == '{' && guidText.back() == '}') {
    guidText = guidText.substr(1, guidText.size() - 2);
  }
  uint32_t version[4];
  for (int i = 0; i < 4; ++i) {
    version[i] = Field<uint32_t>(context, offsetof(ETabulContext, adwVersion) + 4 * i);
  }
  // Each half of the database id as a little-endian 64-bit number.
  const unsigned char* id =
      reinterpret_cast<const unsigned char*>(&context) + offsetof(ETabulContext, abDatabaseId);
  uint64_t half[2] = {0, 0};
  for (int h = 0; h < 2; ++h) {
    for (int i = 7; i >= 0; --i) half[h] = (half[h] << 8) | id[8 * h + i];
  }
  char tail[128];
  std::snprintf(tail, sizeof tail,
                "_%02" PRIu32 ".%02" PRIu32 ".%02" PRIu32 ".%05" PRIu32 "_%016" PRIx64
                "%016" PRIx64,
                version[0], version[1], version[2], version[3], half[0], half[1]);
  return guidText + tail;
}

}  // namespace etabul

void BuildFileName(const ETabulContext& context, const char* folder, int bErrors, int bWeekly,
                   char* path, size_t size) {
  if (path == nullptr || size == 0) return;
  path[0] = '\0';
  // No folder, no file: a name alone would land wherever the process runs.
  if (folder == nullptr || folder[0] == '\0') return;

  std::string number;
  int64_t idNumber = Field<int64_t>(context, offsetof(ETabulContext, nIdNumber));
  if (idNumber != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, idNumber);
    number = text;
  }

  std::string identity = etabul::IdentityText(context);
  unsigned char digest[16];
  etabul::Md5(identity.data(), static_cast<unsigned>(identity.size()), digest);
  char digestText[64];
  for (int i = 0; i < 16; ++i) std::snprintf(digestText + 2 * i, 3, "%02x", digest[i]);

  std::string name = number + "_" + EscapeForName(IdCode(context)) + "_" + digestText;
  if (bWeekly != 0) {
    ETabulDate now;
    now.SetNow();
    char week[32];
    std::snprintf(week, sizeof week, "_%04u%02u", static_cast<unsigned>(now.wYear),
                  static_cast<unsigned>(now.WeekNumber()));
    name += week;
  }
  name += bErrors != 0 ? ".error" : ".log";

  std::string full = std::string(folder) + etabul::platform::kPathSeparator + name;
  // A path is never shortened: one that does not fit stays empty.
  if (full.size() + 1 > size) return;
  std::memcpy(path, full.c_str(), full.size() + 1);
}
