// The logging switch: the per-user options file that can turn logging off,
// the host's ForceDisableLogging, and what IsLoggingEnabledA reports.
#include <cstddef>
#include <cstring>
#include <string>

#include "ETabul.h"
#include "platform/env.h"

namespace {

// The options file is a few hundred bytes in practice; a bigger file is only
// read this far, so a huge or endless file costs bounded memory and time.
const size_t kMaxOptionsBytes = 1024 * 1024;

const char kElementName[] = "IsLoggingEnabled";
const size_t kElementNameLength = sizeof kElementName - 1;

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal bytes, ASCII letters compared without regard to case.
bool EqualsIgnoringAsciiCase(const char* value, size_t length, const char* accepted) {
  if (std::strlen(accepted) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (AsciiLower(value[i]) != AsciiLower(accepted[i])) return false;
  }
  return true;
}

std::string OptionsFilePath() {
  std::string folder = etabul::platform::Env::Current()->LocalAppDataFolder();
  // An unknown folder names no file (and never the file system's root).
  if (folder.empty()) return std::string();
  const char sep = etabul::platform::kPathSeparator;
  if (folder.back() == sep) folder.pop_back();
  return folder + sep + "Orlenn" + sep + "WebClient" + sep + "LogServiceOptions.xml";
}

}  // namespace

void ETabul::ReadLogServiceOptions() {
  const std::string path = OptionsFilePath();
  if (path.empty()) return;

  std::string content;
  // A text stream, as the C runtime reads one.
  if (!etabul::platform::Env::Current()->ReadTextFile(path, kMaxOptionsBytes, &content)) return;
  if (content.empty()) return;

  // The content is a text: it ends at its first zero byte, if any.
  const size_t zero = content.find('\0');
  if (zero != std::string::npos) content.resize(zero);
  const char* const begin = content.data();
  const char* const end = begin + content.size();

  const size_t at = content.find(kElementName, 0, kElementNameLength);
  if (at == std::string::npos) return;

  const char* p = begin + at + kElementNameLength;
  while (p < end && IsWhiteSpace(*p)) ++p;
  if (p == end || *p != '>') return;  // an attribute, or the name in other text
  ++p;
  while (p < end && IsWhiteSpace(*p)) ++p;
  const char* const valueStart = p;

  const void* lt = std::memchr(valueStart, '<', static_cast<size_t>(end - valueStart));
  if (lt == nullptr) return;
  const char* valueEnd = static_cast<const char*>(lt);
  while (valueEnd > valueStart && IsWhiteSpace(valueEnd[-1])) --valueEnd;

  static const char* const kAccepted[] = {"true", "yes", "oui", "ok", "1"};
  const size_t length = static_cast<size_t>(valueEnd - valueStart);
  bool enabled = false;
  for (const char* accepted : kAccepted) {
    if (EqualsIgnoringAsciiCase(valueStart, length, accepted)) enabled = true;
  }
  m_bEnabled = enabled;
}

void ETabul::ForceDisableLogging() { m_bEnabled = false; }

bool ETabul::IsLoggingEnabledA() const { return m_bEnabled && m_bStarted; }
