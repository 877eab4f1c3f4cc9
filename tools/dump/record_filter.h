// Which files and records a run shows: --since, --until, --id, --grep and
// --kind. Every output mode asks the same filter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_reader.h"

namespace etabul::dump {

// A local date and time, as the records keep them.
struct LocalNow {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Seconds since 2000-01-01 00:00:00 of a civil date and time; false for a
// date before 2000 or after the records' range (2136).
bool SecondsSince2000(int year, int month, int day, int hour, int minute, int second,
                      uint32_t* seconds);

// A date of the command line: an ISO 8601 date (2016-03-14), with a time
// (2016-03-14T12:34[:56], a space instead of the T too), "now", "today",
// "yesterday", or a time back from now: -7d, -12h, -30m, -90s. A date
// without a time is its midnight. False with *error when it is none of these.
bool ParseWhen(std::string_view text, const LocalNow& now, uint32_t* seconds, std::string* error);

class RecordFilter {
 public:
  void SetSince(uint32_t seconds) {
    m_hasSince = true;
    m_since = seconds;
  }
  void SetUntil(uint32_t seconds) {
    m_hasUntil = true;
    m_until = seconds;
  }
  // "7,-1,12"; false when a piece is not a whole number.
  bool AddIds(std::string_view list);
  void SetGrep(std::string text) { m_grep = std::move(text); }
  // --grep's text matches whatever the case of its ASCII letters.
  void SetIgnoreCase(bool ignore) { m_ignoreCase = ignore; }
  void AddKind(FileKind kind) { m_kinds |= 1u << static_cast<unsigned>(kind); }

  // Whether any record can be left out (not only whole files).
  bool FiltersRecords() const {
    return m_hasSince || m_hasUntil || !m_ids.empty() || !m_grep.empty();
  }
  bool FiltersFiles() const { return m_kinds != 0; }

  bool MatchesFile(const LogFile& file) const;
  bool Matches(const Record& record) const;

 private:
  bool Holds(std::string_view text) const;
  bool m_hasSince = false;
  bool m_hasUntil = false;
  uint32_t m_since = 0;
  uint32_t m_until = 0;
  std::vector<int32_t> m_ids;  // sorted
  std::string m_grep;
  bool m_ignoreCase = false;
  unsigned m_kinds = 0;  // bit per FileKind; 0 for all
};

}  // namespace etabul::dump
