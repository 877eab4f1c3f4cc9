// Totals across many files: per id, application version, day or identity,
// and the sessions that statistics files record. Both take records one at a
// time and keep only their rows.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log_reader.h"

namespace etabul::dump {

enum class GroupBy { kId, kVersion, kDay, kIdentity };
// id, version, day, identity.
bool ParseGroupBy(std::string_view word, GroupBy* groupBy);
const char* GroupByName(GroupBy groupBy);

struct GroupRow {
  std::string label;
  uint64_t files = 0;   // files that added to the row
  uint64_t events = 0;  // log records
  uint64_t errors = 0;  // error records
  uint64_t total = 0;   // of the log records' values
  uint32_t first = 0;
  uint32_t last = 0;
};

class GroupTotals {
 public:
  explicit GroupTotals(GroupBy by) : m_by(by) {}
  void Add(const LogFile& file, const Record& record);
  // Rows sorted by their label (ids by number, days by date).
  std::vector<GroupRow> Rows() const;
  GroupBy by() const { return m_by; }

 private:
  struct Key {
    int64_t number = 0;  // the id, for ordering by number
    std::string text;
    bool operator<(const Key& o) const {
      return number != o.number ? number < o.number : text < o.text;
    }
  };
  struct Entry {
    GroupRow row;
    std::string lastPath;
    std::set<std::string> paths;
  };
  GroupBy m_by;
  std::map<Key, Entry> m_rows;
};

struct Session {
  std::string path;  // of the statistics file
  FileIdentity identity;
  std::string version;  // the application version of the file's header
  uint32_t start = 0;
  bool ended = false;
  uint32_t lengthSeconds = 0;  // from the end record
  uint32_t lastDate = 0;       // of the session's last record
  uint64_t events = 0;         // log records other than its start and end
  uint64_t errors = 0;         // error records of the same identity within it
};

// Statistics files give the sessions (a start record opens one; the end
// record, which carries the start's date, closes it); errors files then add
// their records to the session of the same identity that was running at
// their date. Records of concurrent sessions of one identity count to the
// session started last.
class SessionList {
 public:
  void Add(const LogFile& file, const Record& record);
  // Sessions by identity, then start.
  std::vector<Session> Sessions() const;

 private:
  std::vector<Session> m_sessions;
  struct Stem {
    std::vector<size_t> sessions;  // indexes into m_sessions
    bool sorted = true;            // by start
  };
  std::map<std::string, Stem> m_byStem;     // per identity
  std::map<std::string, size_t> m_current;  // per statistics file: its open session
};

// Seconds of a span in its 16-bit form (seconds up to 32767, else hours).
uint32_t SpanSeconds(uint16_t span);

}  // namespace etabul::dump
