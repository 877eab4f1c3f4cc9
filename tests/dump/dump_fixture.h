// Shared by the reader's tests: a session that writes one file of each kind
// through the public classes under a fake Env, and the files' paths.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ETabul.h"
#include "dump_command.h"
#include "log_reader.h"
#include "support/test_env.h"

namespace etabul::testing {

// 2016-03-14 12:34:56 is 511,274,096 seconds after 2000-01-01.
constexpr uint32_t kDemoDate = 511274096;

// The fields get values of their own, so that two of them written or read in each other's place
// show up. Tests rely on these: 4711 and AB12 form the identity 4711/AB12, adwVersion forms
// 7.2.0.1234, and dateInfo7 is the same moment as kDemoDate.
inline ETabulContext DumpContext() {
  ETabulContext c = ZeroContext();
  c.nIdNumber = 4711;
  std::strcpy(c.szIdCode, "AB12");
  c.dwInfo1 = 0x11111111;
  c.dwInfo2 = 0x22222222;
  c.bInfo3 = true;
  c.dwInfo4 = 0x44444444;
  c.byInfo5 = 0x55;
  c.dwInfo6 = 0x66666666;
  c.dateInfo7 = MakeDate(2016, 3, 14, 12, 34, 56);
  c.guidApplication =
      GUID{0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  c.adwVersion[0] = 7;
  c.adwVersion[1] = 2;
  c.adwVersion[2] = 0;
  c.adwVersion[3] = 1234;
  c.wInfo8 = 0x8888;
  c.wInfo9 = 0x9999;
  c.byInfo10 = 0xAA;
  std::strcpy(c.szOrigin, "abc");  // context key 29311
  for (int i = 0; i < 16; ++i) c.abDatabaseId[i] = static_cast<unsigned char>(i + 1);
  return c;
}

// A tiny RFC 8259 checker: true when the line is one JSON value whose
// objects hold no key twice.
class JsonChecker {
 public:
  // Keeps a reference, so the text must outlive the checker. m_i only moves forward, so an object
  // checks its text once.
  explicit JsonChecker(const std::string& s) : m_s(s) {}
  bool Check() {
    Space();
    if (!Value()) return false;
    Space();
    return m_i == m_s.size();
  }

 private:
  void Space() {
    while (m_i < m_s.size() &&
           (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) {
      ++m_i;
    }
  }
  bool Eat(char c) {
    if (m_i < m_s.size() && m_s[m_i] == c) {
      ++m_i;
      return true;
    }
    return false;
  }
  // compare clips the range to the end of the text, so a cut "tru" is unequal to "true" and
  // nothing past the end is read. m_i moves only on a match.
  bool Literal(const char* word) {
    const size_t n = std::strlen(word);
    if (m_s.compare(m_i, n, word) != 0) return false;
    m_i += n;
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (m_i < m_s.size()) {
      // Unsigned, because a UTF-8 byte such as 0xC3 would be negative as a signed char and fail
      // the control character test below.
      const unsigned char c = static_cast<unsigned char>(m_s[m_i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (m_i >= m_s.size()) return false;
        const char e = m_s[m_i++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++m_i) {
            if (m_i >= m_s.size() || !std::isxdigit(static_cast<unsigned char>(m_s[m_i]))) {
              return false;
            }
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool Number() {
    const size_t start = m_i;
    Eat('-');
    // A leading zero stands alone: of 07 only the 0 is taken, and the 7 left over makes the caller
    // fail, which expects a comma, a closing bracket or the end.
    if (Eat('0')) {
    } else {
      if (m_i >= m_s.size() || m_s[m_i] < '1' || m_s[m_i] > '9') return false;
      while (m_i < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    return m_i > start;
  }
  bool Value() {
    Space();
    if (m_i >= m_s.size()) return false;
    const char c = m_s[m_i];
    if (c == '{') {
      ++m_i;
      Space();
      if (Eat('}')) return true;
      std::set<std::string> keys;  // an object holds each key once
      // The body runs before a comma is looked for, so a member must follow each comma: {"a":1,}
      // fails when String meets the brace.
      do {
        Space();
        const size_t key = m_i;
        if (!String()) return false;
        if (!keys.insert(m_s.substr(key, m_i - key)).second) return false;
        Space();
        if (!Eat(':') || !Value()) return false;
        Space();
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++m_i;
      Space();
      if (Eat(']')) return true;
      do {
        if (!Value()) return false;
        Space();
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') return String();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  const std::string& m_s;
  size_t m_i = 0;
};

// Runs the command; out and err collect what it printed.
struct DumpRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline DumpRun RunDumpCommand(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  DumpRun run;
  run.status = dump::RunDump(args, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The only file directly in a folder with the given extension.
inline std::string OnlyFile(const std::string& folder, const std::string& extension) {
  // Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value:
  // the caller goes on with an empty path when nothing matched, or with the last match when
  // several did. The length test comes first so that the subtraction cannot wrap around.
  std::string found;
  for (const std::string& name : ListFiles(folder)) {
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      EXPECT_TRUE(found.empty()) << "more than one " << extension << " file in " << folder;
      found = JoinPath(folder, name);
    }
  }
  EXPECT_FALSE(found.empty()) << "no " << extension << " file in " << folder;
  return found;
}

}  // namespace etabul::testing
