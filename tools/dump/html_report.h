// The HTML report of a set of log files: one self-contained page (inline
// style, inline SVG charts, no script, nothing fetched) with what a product
// team asks of a fleet: the period, machines and files covered and the damaged
// files; sessions per day by application version; session lengths; the top
// events and their trend; counter totals; errors by id and version; snapshot
// values per week; the versions in use.
//
// Files are folded into running totals as they are read, so memory grows with
// the number of distinct days, ids, versions and names, not with the records.
// Those are capped (kMaxTrackedKeys): past the cap new keys count in the
// totals of the header only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log_reader.h"
#include "writers.h"

namespace etabul::dump {

// Distinct keys kept per table (ids, versions, names, error kinds).
constexpr size_t kMaxTrackedKeys = 10000;
// Ids whose counts are kept per day, for the trend of the top events (the
// first ones seen).
constexpr size_t kMaxTrendIds = 1000;
// Counts kept per day or week in all (sessions by version, events by id,
// snapshot values by name): past it, new ones are left out of the charts and
// the report says so. About 80 MiB at most.
constexpr size_t kMaxDatedCounts = 1000000;

// How the dates of a chart are grouped: by day up to kMaxDailyDays days, by
// week (from Monday) up to kMaxWeeklyDays, else by month.
enum class DateGrouping { kDay, kWeek, kMonth };
constexpr int64_t kMaxDailyDays = 92;
constexpr int64_t kMaxWeeklyDays = 731;
DateGrouping GroupingFor(int64_t firstDay, int64_t lastDay);
// The first day (days since 2000-01-01) of the group that holds day.
int64_t GroupStart(int64_t day, DateGrouping grouping);
// The first day of the group after the one that starts at start.
int64_t NextGroup(int64_t start, DateGrouping grouping);
// "2016-03-14" for a day or a week (its Monday), "2016-03" for a month.
std::string GroupLabel(int64_t start, DateGrouping grouping);

class HtmlReport {
 public:
  explicit HtmlReport(size_t maxDatedCounts = kMaxDatedCounts) : m_maxDatedCounts(maxDatedCounts) {}

  // Whether the records of damaged files count in the figures; by default
  // they do not (a flipped byte can date a record decades away) and the
  // files are only named.
  void IncludeDamaged(bool include) { m_includeDamaged = include; }

  // Folds one file into the totals: its check, then each of its records
  // that passed the run's filter, then its end.
  void BeginFile(const LogFile& file);
  void AddRecord(const Record& record);
  void EndFile();
  // The same for a file held in memory.
  void AddFile(const LoadedLogFile& file);
  // Writes the page. filterNote describes the filters that applied (empty:
  // none).
  void Render(std::ostream& out, const std::string& filterNote = "") const;

  uint64_t files() const { return m_files; }
  uint64_t records() const { return m_records; }

 private:
  struct Span {
    uint32_t first = 0;
    uint32_t last = 0;
    void Add(uint32_t date);
  };
  struct VersionInfo {
    Span seen;
    uint64_t sessions = 0;
    uint64_t records = 0;
    std::set<std::string> machines;
  };
  struct EventInfo {
    uint64_t count = 0;
    bool trend = false;   // counted per day too
    std::string example;  // the first text seen, cut
  };
  struct CounterInfo {
    uint64_t total = 0;
    uint64_t records = 0;
    Span seen;
  };
  struct ErrorInfo {
    uint64_t count = 0;
    Span seen;
    std::string text;  // the first text seen, cut
  };

  void AddLog(const LogRecord& r);
  void AddError(const ErrorRecord& r);
  // Whether one more dated count may be kept.
  bool RoomForDatedCount();

  size_t m_maxDatedCounts;
  size_t m_datedCounts = 0;
  bool m_datedCountsCut = false;
  uint64_t m_files = 0;
  uint64_t m_records = 0;
  uint64_t m_undated = 0;
  Span m_period;
  std::set<std::string> m_machines;
  std::vector<std::pair<std::string, std::string>> m_damaged;  // path, reason
  std::map<std::string, VersionInfo> m_versions;
  std::map<int64_t, std::map<std::string, uint64_t>> m_sessionsByDay;  // day -> version -> n
  std::vector<uint64_t> m_lengthBins;
  uint64_t m_sessionEnds = 0;
  std::map<int32_t, EventInfo> m_events;
  std::map<std::pair<int64_t, int32_t>, uint64_t> m_eventsByDay;  // (day, id) -> n
  std::map<int32_t, CounterInfo> m_counters;
  std::map<std::pair<int32_t, std::string>, ErrorInfo> m_errors;  // (id, version)
  uint64_t m_errorRecords = 0;
  // A machine's value in a week is its last value of that week, whichever
  // of its files holds it: (week day, name, machine) -> (date, value).
  struct SnapshotKey {
    int64_t week;
    std::string name;
    std::string machine;
    bool operator<(const SnapshotKey& o) const {
      return week != o.week ? week < o.week : name != o.name ? name < o.name : machine < o.machine;
    }
  };
  std::map<SnapshotKey, std::pair<uint32_t, double>> m_snapshotLatest;
  std::set<std::string> m_snapshotNames;
  // (week day, name) -> the machines' values added.
  std::map<std::pair<int64_t, std::string>, double> SnapshotSums() const;
  bool m_includeDamaged = false;
  bool m_skipFile = false;  // the file being read is damaged and left out

  // The file being read.
  std::string m_version;
  std::string m_machine;
  VersionInfo* m_versionInfo = nullptr;  // of m_version; null past the cap
};

// Writes the report of every file it is given to path when the run ends,
// then one line on out. Null, with *error set, when the file cannot be
// created.
// includeDamaged: the records of damaged files count as well.
std::unique_ptr<Writer> MakeHtmlWriter(const std::string& path, const std::string& filterNote,
                                       std::ostream& out, std::string* error,
                                       bool includeDamaged = false);

}  // namespace etabul::dump
