/*
 * Turns dates and id lists from the command line into numbers and tests files and records against
 * them. Dates become seconds since 2000 through SecondsSince2000, which ParseWhen uses for
 * absolute dates and as the base of relative ones. AddIds leaves the ids sorted, which the binary
 * search in Matches depends on. A condition that was not set lets everything through, and a record
 * must meet all that were.
 */
#include "record_filter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace etabul::dump {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last. For 2000-03-01, era is 5 and
  // yoe, doy and doe are 0, giving 5 * 146097 - 719468 = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits at text[*i].
bool Digits(std::string_view text, size_t* i, size_t n, int* value) {
  // *i and *value change on success alone.
  if (text.size() < *i + n) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = text[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *value = v;
  return true;
}

bool Midnight(const LocalNow& now, int64_t daysBack, uint32_t* seconds) {
  uint32_t today;
  if (!SecondsSince2000(now.year, now.month, now.day, 0, 0, 0, &today)) return false;
  const int64_t v = static_cast<int64_t>(today) - daysBack * 86400;
  // Yesterday of 2000-01-01 would be -86400, which the records cannot express.
  if (v < 0) return false;
  *seconds = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool SecondsSince2000(int year, int month, int day, int hour, int minute, int second,
                      uint32_t* seconds) {
  // Second 60 is let in for leap seconds and counts as the next minute: 12:00:60 gives the same
  // value as 12:01:00.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return false;
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
      DaysFromCivil(2000, 1, 1);
  // The day must exist in its month.
  if (month == 2 || month == 4 || month == 6 || month == 9 || month == 11) {
    const int last =
        month == 2 ? ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28) : 30;
    if (day > last) return false;
  }
  const int64_t v = days * 86400 + hour * 3600 + minute * 60 + second;
  // The largest value that fits 32 bits is 2136-02-07 06:28:15.
  if (v < 0 || v > 0xFFFFFFFFll) return false;
  *seconds = static_cast<uint32_t>(v);
  return true;
}

// *error is filled in before anything is parsed, so that each plain return of false has its
// message; it means nothing when the result is true.
bool ParseWhen(std::string_view text, const LocalNow& now, uint32_t* seconds, std::string* error) {
  *error = "not a date: use YYYY-MM-DD[THH:MM[:SS]], now, today, yesterday or -Nd, -Nh, -Nm, -Ns";
  if (text == "today") return Midnight(now, 0, seconds);
  if (text == "yesterday") return Midnight(now, 1, seconds);
  uint32_t current;
  if (!SecondsSince2000(now.year, now.month, now.day, now.hour, now.minute, now.second, &current)) {
    *error = "the local date is out of the records' range";
    return false;
  }
  if (text == "now") {
    *seconds = current;
    return true;
  }
  // In "-7d" the unit is the last character and the number what lies between; "-d" is too short.
  // Weeks (w) are taken too.
  if (text.size() >= 3 && text[0] == '-') {
    const char unit = text.back();
    const std::string_view number = text.substr(1, text.size() - 2);
    int64_t n = 0;
    for (char c : number) {
      // The bound is tested before each further digit, so n stays below about a billion and n *
      // scale cannot overflow 64 bits.
      if (c < '0' || c > '9' || n > 100000000) return false;
      n = n * 10 + (c - '0');
    }
    const int64_t scale = unit == 'w'   ? 7 * 86400
                          : unit == 'd' ? 86400
                          : unit == 'h' ? 3600
                          : unit == 'm' ? 60
                          : unit == 's' ? 1
                                        : 0;
    if (scale == 0 || number.empty()) return false;
    // A time back past 2000 becomes 0, the earliest date, and is no failure: for --since it means
    // everything.
    const int64_t v = static_cast<int64_t>(current) - n * scale;
    *seconds = v < 0 ? 0 : static_cast<uint32_t>(v);
    return true;
  }
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size is tested before text[i++] reads each separator; the order of these conditions keeps
  // the reads inside the text.
  if (!Digits(text, &i, 4, &year) || i >= text.size() || text[i++] != '-' ||
      !Digits(text, &i, 2, &month) || i >= text.size() || text[i++] != '-' ||
      !Digits(text, &i, 2, &day)) {
    return false;
  }
  if (i < text.size()) {
    if (text[i] != 'T' && text[i] != ' ') return false;
    ++i;
    if (!Digits(text, &i, 2, &hour) || i >= text.size() || text[i++] != ':' ||
        !Digits(text, &i, 2, &minute)) {
      return false;
    }
    // Seconds may be left out, but a colon must be followed by two digits: "12:34:" fails.
    if (i < text.size() && (text[i++] != ':' || !Digits(text, &i, 2, &second))) return false;
    if (i != text.size()) return false;
  }
  if (!SecondsSince2000(year, month, day, hour, minute, second, seconds)) {
    *error = "not a date between 2000 and 2136";
    return false;
  }
  return true;
}

// "7,-1,12" leaves -1, 7, 12 in m_ids. May be called again: the whole list is sorted anew. After
// false the pieces read so far remain unsorted, so the filter is not to be used then.
bool RecordFilter::AddIds(std::string_view list) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string piece(
        list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // strtoll would read an empty piece as 0 and stop at its end, so "7," would quietly add id 0.
    if (piece.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(piece.c_str(), &end, 10);
    // A number too long for strtoll comes back as its limit, which this range test rejects as
    // well.
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    m_ids.push_back(static_cast<int32_t>(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(m_ids.begin(), m_ids.end());
  return true;
}

bool RecordFilter::MatchesFile(const LogFile& file) const {
  // One bit for each kind: a kind with value 2 tests mask 4.
  return m_kinds == 0 || (m_kinds & (1u << static_cast<unsigned>(file.identity.kind))) != 0;
}

bool RecordFilter::Holds(std::string_view text) const {
  if (!m_ignoreCase) return text.find(m_grep) != std::string_view::npos;
  // ASCII letters in either case; other bytes as they are.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), m_grep.begin(), m_grep.end(),
                     [&lower](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

bool RecordFilter::Matches(const Record& record) const {
  const uint32_t date = record.date();
  // Both bounds are inclusive.
  if (m_hasSince && date < m_since) return false;
  if (m_hasUntil && date > m_until) return false;
  if (!m_ids.empty() && !std::binary_search(m_ids.begin(), m_ids.end(), record.id())) return false;
  if (!m_grep.empty()) {
    if (record.isError) {
      const ErrorRecord& r = record.error;
      // One matching text is enough; an error record's data is not searched.
      if (!Holds(r.text1) && !Holds(r.text2) && !Holds(r.text3)) return false;
    } else if (!Holds(record.log.text)) {
      return false;
    }
  }
  return true;
}

}  // namespace etabul::dump
