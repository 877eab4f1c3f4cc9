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

// The facts every output names a file's records by, in one form: the
// application version ("unknown" without a readable header) and the machine
// (its identity "4711/AB12", else the header's identity digests, else
// "unknown").
std::string VersionLabel(const LogFile& file);
std::string MachineLabel(const LogFile& file);

enum class GroupBy { kId, kVersion, kDay, kIdentity, kFile };
// id, version, day, identity, file.
bool ParseGroupBy(std::string_view word, GroupBy* groupBy);
const char* GroupByName(GroupBy groupBy);

// How grouped totals are made: the keys (each at most once; the id is
// always a key of its own, last), the order of the rows and how many.
enum class GroupSort { kKeys, kRecords, kTotal, kFirst, kLast };
struct Grouping {
  std::vector<GroupBy> by;  // in the order given
  GroupSort sort = GroupSort::kKeys;
  size_t top = 0;  // 0: every row
};
// "version,day" into grouping->by; false for an unknown or repeated word.
bool ParseGroupList(std::string_view words, Grouping* grouping);
// keys (by key order), records, total (both largest first), first, last
// (earliest first).
bool ParseGroupSort(std::string_view word, GroupSort* sort);

// One row of grouped totals: a group and an id. A counter's total is the
// sum of its values; a snapshot value's is the sum over machines of each
// machine's latest value in the group; session starts count sessions, and
// other rows have no total.
struct GroupRow {
  std::vector<std::string> keys;  // one per Grouping::by other than the id
  std::string id;                 // "7", "-1 (session start)", "-22 name", "error 3"
  uint64_t files = 0;             // files that added to the row
  uint64_t records = 0;
  bool hasTotal = false;
  uint64_t total = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};

class GroupTotals {
 public:
  explicit GroupTotals(Grouping grouping);
  void Add(const LogFile& file, const Record& record);
  // Rows in the grouping's order, at most grouping.top of them.
  std::vector<GroupRow> Rows() const;
  // Rows there were before grouping.top cut them.
  size_t RowCount() const { return m_rows.size(); }
  const Grouping& grouping() const { return m_grouping; }
  // The key names of the row's columns: "version", "day", ...
  std::vector<std::string> KeyNames() const;

 private:
  struct Part {
    int64_t number = 0;  // for ordering ids by number
    std::string text;
    bool operator<(const Part& o) const {
      return number != o.number ? number < o.number : text < o.text;
    }
  };
  struct Entry {
    GroupRow row;
    std::string lastPath;
    std::set<std::string> paths;
    std::map<std::string, std::pair<uint32_t, uint32_t>> latest;  // machine -> date, value
  };
  Grouping m_grouping;
  std::vector<GroupBy> m_keys;  // grouping.by without the id
  std::map<std::vector<Part>, Entry> m_rows;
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
