// Small formatting helpers shared by the writers: dates, spans, hex, GUIDs,
// UTF-8 checks, escaping for a terminal and for JSON, dictionary texts and
// the parts of a log file's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_reader.h"

namespace etabul::dump {

// Seconds since 2000-01-01 00:00:00 as an ISO 8601 local date without a zone,
// e.g. 2016-03-14T12:34:56. (A date before 2000 was stored as seconds since
// 1601 and cannot be told apart; it reads as a date after 2000.)
std::string IsoDate(uint32_t secondsSince2000);
// The same into 19 characters and a terminating zero, without allocating.
void IsoDateTo(uint32_t secondsSince2000, char out[20]);

// A span in its 16-bit form: 0..32767 seconds ("90s"), else hours ("2h").
std::string SpanText(uint16_t span);
// The same into a buffer of at least 8 characters; returns the length.
size_t SpanTextTo(uint16_t span, char* out);

// Lower-case hex digits, two per byte; with a separator between bytes.
std::string Hex(std::string_view bytes, std::string_view separator = "");
std::string Hex(const uint8_t* bytes, size_t n);

// A GUID stored as in memory (32-bit, 16-bit, 16-bit little-endian, then 8
// bytes) in registry form: {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}.
std::string GuidText(const uint8_t guid[16]);

// "7.2.0.1234".
std::string VersionText(const uint32_t version[4]);

// Whether the bytes are well-formed UTF-8 (shortest forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// The text with every byte that is not UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// For a terminal: valid UTF-8 characters stay, backslash, control
// characters and invalid bytes become escapes (\n, \t, \\, \xNN).
std::string EscapeForTerminal(std::string_view text);
void AppendForTerminal(std::string& out, std::string_view text);

// A JSON string literal (RFC 8259): quotes, backslash and control characters
// escaped; invalid UTF-8 bytes become U+FFFD.
std::string JsonString(std::string_view text);
void AppendJsonString(std::string& out, std::string_view text);

// The pairs of a text in the dictionary's form: key=value, pairs joined by
// "|" and the section sign (7C C2 A7 in the file). Empty when the text is
// not in that form (empty, or a piece without "="). A key ends at the first
// "=" of its pair.
using Pair = std::pair<std::string_view, std::string_view>;
std::vector<Pair> DictionaryPairs(std::string_view text);

// What a log file's name tells: number_code_digest[_YYYYWW].log|error.
struct NameParts {
  bool matched = false;
  std::string number;  // identity number, empty for none
  std::string code;    // identity code as in the name (may be empty)
  std::string digest;  // 32 hex digits of the identity digest
  std::string week;    // YYYYWW of a weekly snapshot file, else empty
  std::string extension;
};
NameParts ParseFileName(std::string_view name);

// The last component of a path.
std::string_view BaseName(std::string_view path);

// "statistics", "errors" or "snapshot", from the header and the name.
std::string KindText(const LogFile& file);

// A label for the ids the library itself uses: "session start", "session
// end", "snapshot value";
// empty for the host's ids.
const char* ReservedIdLabel(int32_t id);

}  // namespace etabul::dump
