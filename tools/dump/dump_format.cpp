/*
 * Turns raw values from log files into text and takes file names and dictionary texts apart. The
 * work is pure: results depend on the arguments alone, and no state is kept between calls. The
 * UTF-8 functions and both escapers share one decoder, Utf8SequenceLength, so they agree on which
 * bytes are valid. The string-returning forms are thin wrappers around forms that write into a
 * caller's buffer or append to a caller's string, which spares an allocation per value.
 */
#include "dump_format.h"

#include <cstdio>

namespace etabul::dump {

namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counting year and the
  // 400-year era arithmetic needs no special case. Day 10957 becomes 730425: era 4, day of era
  // 146037, year of era 399, day of year 306, March-based month 10, which comes out as 2000-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0 here. January and February are 10 and 11 and belong to the next
  // calendar year, hence the added 1 below.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

const int64_t kDaysFrom1970To2000 = 10957;

// Length of the UTF-8 sequence at text[i], or 0 when it is not a valid one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // The caller must pass i < text.size(): the first byte is read unchecked, and the subtraction in
  // the length test relies on it.
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. This test has to come before the reads
  // of the following bytes.
  if (text.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

const std::string_view kPairSeparator = "|\xC2\xA7";

// True for an empty text, so callers check the length themselves.
bool IsHexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void IsoDateTo(uint32_t secondsSince2000, char out[20]) {
  const int64_t days = secondsSince2000 / 86400;
  // The zone-free split into days and seconds makes 90061 into day 1 and 3661 seconds, written as
  // 2000-01-02T01:01:01.
  const unsigned rest = secondsSince2000 % 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days + kDaysFrom1970To2000, &year, &month, &day);
  const auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const unsigned y = static_cast<unsigned>(year);  // 2000..2136
  two(out, y / 100);
  two(out + 2, y % 100);
  out[4] = '-';
  two(out + 5, month);
  out[7] = '-';
  two(out + 8, day);
  out[10] = 'T';
  two(out + 11, rest / 3600);
  out[13] = ':';
  two(out + 14, rest / 60 % 60);
  out[16] = ':';
  two(out + 17, rest % 60);
  out[19] = '\0';
}

std::string IsoDate(uint32_t secondsSince2000) {
  char text[20];
  IsoDateTo(secondsSince2000, text);
  return std::string(text, 19);
}

size_t SpanTextTo(uint16_t span, char* out) {
  // Above 32767 the value is a negative 16-bit number whose size is the hours: 65534 gives 65536 -
  // 65534 = 2, written "2h". The longest result is five digits and a letter, with no terminating
  // zero.
  unsigned v = span <= 32767 ? span : 65536 - static_cast<unsigned>(span);
  char digits[8];
  size_t n = 0;
  // Digits come out lowest first and are reversed afterwards. The loop runs at least once so that
  // 0 becomes "0s".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = span <= 32767 ? 's' : 'h';
  return n + 1;
}

std::string SpanText(uint16_t span) {
  char text[8];
  // The string is built only after both arguments are evaluated, so the buffer is filled by the
  // time it is read.
  return std::string(text, SpanTextTo(span, text));
}

std::string Hex(std::string_view bytes, std::string_view separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    // Without the unsigned cast a byte from 0x80 up could be negative and index outside the digit
    // table.
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

std::string GuidText(const uint8_t g[16]) {
  // The text takes 38 characters and a terminating zero.
  char text[40];
  // The first three fields are little-endian, so their bytes are printed in reverse: 3C 2D 1E 0F
  // becomes 0F1E2D3C. The last eight bytes keep their order.
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

std::string VersionText(const uint32_t v[4]) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a broken lead byte is kept: E2
      // 82 41 gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendForTerminal(out, text);
  return out;
}

void AppendForTerminal(std::string& out, std::string_view text) {
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII goes over in runs.
    size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F && text[run] != '\\') ++run;
    // Bytes from 0x80 up end a run whether char is signed or not: they are either negative or
    // above 0x7F.
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8SequenceLength(text, i);
    // C1 controls (U+0080..U+009F) are as unsafe on a terminal as C0 ones.
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1 || b < 0x20 || b == 0x7F || b == '\\') {
      if (b == '\\') {
        out += "\\\\";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\r') {
        out += "\\r";
      } else {
        // A C1 control is valid UTF-8 in two bytes and both are escaped, so U+0085 becomes
        // \xC2\x85. Other cases escape a single byte.
        const size_t count = c1 ? 2 : 1;
        for (size_t k = 0; k < count; ++k) {
          std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[i + k]));
          out += escape;
        }
        i += count;
        continue;
      }
      ++i;
      continue;
    }
    out.append(text.data() + i, n);
    i += n;
  }
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F && text[run] != '\\' &&
           text[run] != '"') {
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    if (n == 1) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04X", b);
            out += escape;
          } else {
            // Only DEL gets here, since the run above took the other printable ASCII. JSON allows
            // it unescaped.
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    out.append(text.data() + i, n);
    i += n;
  }
  out += '"';
}

// The pairs are views into text and are good only as long as its bytes are.
std::vector<Pair> DictionaryPairs(std::string_view text) {
  std::vector<Pair> pairs;
  if (text.empty()) return pairs;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(kPairSeparator, start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t equals = piece.find('=');
    // One bad piece drops the pairs already found, so a caller gets either the whole dictionary or
    // nothing. A separator at the very end leaves an empty piece and has the same effect.
    if (equals == std::string_view::npos) return {};
    pairs.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
    if (end == std::string_view::npos) break;
    start = end + kPairSeparator.size();
  }
  return pairs;
}

// Reads the name from the right, where the parts have fixed lengths. For a digest of 32 hex
// digits, 4711_AB12_digest_201611.log gives week 201611, then the digest, then number 4711 and
// code AB12. The extension is filled in even when the rest does not match.
NameParts ParseFileName(std::string_view name) {
  NameParts parts;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return parts;
  parts.extension = std::string(name.substr(dot + 1));
  std::string_view stem = name.substr(0, dot);

  // A weekly file ends with _YYYYWW after the digest.
  if (stem.size() > 7 && stem[stem.size() - 7] == '_' && IsDigits(stem.substr(stem.size() - 6))) {
    // Six digits count as a week only when a digest stands before them.
    const std::string_view before = stem.substr(0, stem.size() - 7);
    if (before.size() >= 33 && before[before.size() - 33] == '_' &&
        IsHexDigits(before.substr(before.size() - 32))) {
      parts.week = std::string(stem.substr(stem.size() - 6));
      stem = before;
    }
  }
  if (stem.size() < 34 || stem[stem.size() - 33] != '_' ||
      !IsHexDigits(stem.substr(stem.size() - 32))) {
    // A week may already be set here: when nothing stands before the digest's underscore, the stem
    // is 33 characters, one too short.
    parts.week.clear();
    return parts;
  }
  parts.digest = std::string(stem.substr(stem.size() - 32));
  const std::string_view front = stem.substr(0, stem.size() - 33);  // number_code
  // The first underscore ends the number, so a code may itself contain underscores.
  const size_t underscore = front.find('_');
  if (underscore == std::string_view::npos) {
    parts.week.clear();
    parts.digest.clear();
    return parts;
  }
  parts.number = std::string(front.substr(0, underscore));
  parts.code = std::string(front.substr(underscore + 1));
  parts.matched = true;
  return parts;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string KindText(const LogFile& file) { return KindName(file.identity.kind); }

const char* ReservedIdLabel(int32_t id) {
  switch (id) {
    case kSessionStartId:
      return "session start";
    case kSessionEndId:
      return "session end";
    case kSnapshotValueId:
      return "snapshot value";
    default:
      return "";
  }
}

}  // namespace etabul::dump
