/*
 * Gathers running totals from log files and prints them as one HTML page of charts and tables.
 * BeginFile sets the members that describe the current file, AddRecord sorts its records by kind
 * into maps of limited size, and Render reads those maps without changing them. The order is
 * therefore BeginFile, the file's records, EndFile, and Render after the last file. HtmlWriter
 * offers this as a Writer and fills the output file only in Finish.
 */
#include "html_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "ETabul.h"
#include "aggregation.h"
#include "dump_format.h"
#include "svg_chart.h"

namespace etabul::dump {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kTextCut = 300;       // bytes of a record text kept for a table
constexpr size_t kTopSeries = 9;       // versions or names drawn; the rest is "other"
constexpr size_t kTopEvents = 8;       // events drawn as lines
constexpr size_t kTopCounters = 20;    // counters drawn as bars
constexpr size_t kMaxTableRows = 500;  // rows of a table, the largest first

// Upper bounds (exclusive) of the session length bins, in seconds.
const int64_t kLengthBounds[] = {60, 300, 900, 1800, 3600, 7200, 14400, 28800};
const char* const kLengthLabels[] = {"< 1 min", "1-5 min", "5-15 min", "15-30 min", "30-60 min",
                                     "1-2 h",   "2-4 h",   "4-8 h",    ">= 8 h"};
constexpr size_t kLengthBins = sizeof kLengthLabels / sizeof kLengthLabels[0];

// The style sheet is part of the page because the page's own content policy admits inline styles
// and nothing else.
const char kStyle[] =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,'DejaVu Sans',Arial,sans-serif;"
    "margin:0;background:#f6f7f9;color:#1d2329}"
    "main{max-width:1220px;margin:0 auto;padding:16px 20px 40px}"
    "h1{font-size:26px;margin:8px 0 4px}h2{font-size:19px;margin:0 0 8px}"
    "section{background:#fff;border:1px solid #dde1e6;border-radius:6px;padding:14px 18px;"
    "margin:14px 0}"
    ".facts{display:flex;flex-wrap:wrap;gap:10px 34px;margin:10px 0 0}"
    ".facts div{min-width:120px}.facts b{display:block;font-size:22px}"
    ".note{color:#5b6570;font-size:13px;margin:6px 0}"
    "table{border-collapse:collapse;width:100%;font-size:13px}"
    "th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e6e9ed;vertical-align:top}"
    "th{background:#eef1f4}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.t{white-space:pre-wrap;word-break:break-word;max-width:520px}"
    "svg.chart{display:block;max-width:100%;height:auto;font-size:11px}"
    "svg .grid{stroke:#e3e6ea}svg .axis{stroke:#6b7580}svg .tick{fill:#3d4650}"
    "svg .title{fill:#1d2329;font-size:12px}svg .line{stroke-width:2}"
    "svg .empty{fill:#8a939c;font-size:14px}svg .legend text{fill:#1d2329;font-size:12px}"
    ".damaged{color:#b3261e}";

std::string Day(uint32_t date) { return IsoDate(date).substr(0, 10); }

std::string Cut(std::string_view text) {
  // Beyond this test text[cut] exists. The loop then steps back over UTF-8 continuation bytes, so
  // the cut falls before a whole character; the result has at most 300 bytes and three dots.
  if (text.size() <= kTextCut) return std::string(text);
  size_t cut = kTextCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// A record text for a table: a dictionary's pairs as "key=value, key=value"
// rather than with their separator, cut.
std::string TableText(std::string_view text) {
  const std::vector<Pair> pairs = DictionaryPairs(text);
  // No pairs means the text is not a dictionary, and it is shown as it stands.
  if (pairs.empty()) return Cut(text);
  std::string joined;
  for (const Pair& p : pairs) {
    if (!joined.empty()) joined += ", ";
    joined.append(p.first.data(), p.first.size())
        .append("=")
        .append(p.second.data(), p.second.size());
  }
  return Cut(joined);
}

std::string IdLabel(int32_t id) { return "id " + std::to_string(id); }

// Keys ranked by a weight, largest first (ties by key).
template <typename Key>
std::vector<Key> Ranked(const std::map<Key, double>& weights, size_t limit) {
  // The map hands out its keys in ascending order and the sort is stable, which is what puts equal
  // weights in key order.
  std::vector<std::pair<Key, double>> items(weights.begin(), weights.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Key> keys;
  for (size_t i = 0; i < items.size() && i < limit; ++i) keys.push_back(items[i].first);
  return keys;
}

// The date groups from first to last day.
std::vector<int64_t> Groups(int64_t firstDay, int64_t lastDay, DateGrouping grouping) {
  std::vector<int64_t> starts;
  // The first group can begin before firstDay, since it is moved back to its Monday or to the
  // first of its month. Groups without records are kept, so the axis has no gaps.
  for (int64_t g = GroupStart(firstDay, grouping); g <= lastDay; g = NextGroup(g, grouping)) {
    starts.push_back(g);
  }
  return starts;
}

size_t GroupIndex(const std::vector<int64_t>& starts, int64_t day) {
  // Finds the first start after the day and steps back one: with starts 2, 9 and 16, day 10 finds
  // 16 and gives index 1. A day before the first start counts in group 0. The caller must have at
  // least one group before it uses the index.
  const auto it = std::upper_bound(starts.begin(), starts.end(), day);
  return it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin() - 1);
}

const char* GroupWord(DateGrouping grouping) {
  switch (grouping) {
    case DateGrouping::kDay:
      return "day";
    case DateGrouping::kWeek:
      return "week (from Monday)";
    case DateGrouping::kMonth:
      return "month";
  }
  return "day";
}

// The last row of a table that shows only its largest rows.
void MoreRows(std::ostream& out, size_t rows, int columns) {
  // Takes the number of rows there are, not the number shown: 620 rows add "and 120 more".
  if (rows <= kMaxTableRows) return;
  out << "<tr><td class=\"note\" colspan=\"" << columns << "\">and "
      << GroupedNumber(static_cast<double>(rows - kMaxTableRows)) << " more</td></tr>";
}

// A chart in its section; a chart with nothing to draw says why.
void Figure(std::ostream& out, const char* id, const std::string& heading, const Chart& chart,
            const std::string& filterNote, const std::string& note = "") {
  out << "<section id=\"" << id << "\"><h2>" << MarkupText(heading) << "</h2>";
  if (!note.empty()) out << "<p class=\"note\">" << MarkupText(note) << "</p>";
  // Only a value other than zero counts as drawn, so a chart with series full of zeros gets the
  // explanation too. The filters are named when there are some, because they may be the cause.
  bool drawn = false;
  for (const ChartSeries& series : chart.series) {
    for (double v : series.values) drawn = drawn || v != 0;
  }
  if (!drawn) {
    out << "<p class=\"note empty\">"
        << MarkupText(filterNote.empty() ? "Nothing to draw: the files hold no such records."
                                         : "Nothing to draw: the filters (" + filterNote +
                                               ") left no such records.")
        << "</p>";
  }
  out << "<figure style=\"margin:0\">" << RenderSvgChart(chart) << "</figure></section>\n";
}

}  // namespace

DateGrouping GroupingFor(int64_t firstDay, int64_t lastDay) {
  // Both end days count, so a report of a single day has length 1. Without dated records both are
  // 0, which gives daily groups.
  const int64_t days = lastDay - firstDay + 1;
  if (days <= kMaxDailyDays) return DateGrouping::kDay;
  if (days <= kMaxWeeklyDays) return DateGrouping::kWeek;
  return DateGrouping::kMonth;
}

int64_t GroupStart(int64_t day, DateGrouping grouping) {
  switch (grouping) {
    case DateGrouping::kDay:
      return day;
    case DateGrouping::kWeek: {
      // 2000-01-03 (day 2) was a Monday.
      const int64_t since = ((day - 2) % 7 + 7) % 7;
      return day - since;
    }
    case DateGrouping::kMonth: {
      const std::string date = IsoDate(static_cast<uint32_t>(std::max<int64_t>(day, 0)) *
                                       static_cast<uint32_t>(kSecondsPerDay));
      // The day of the month is read back from the formatted date, characters 8 and 9, so month
      // lengths and leap years stay the business of the date code.
      const int dayOfMonth = std::stoi(date.substr(8, 2));
      return day - (dayOfMonth - 1);
    }
  }
  return day;
}

int64_t NextGroup(int64_t start, DateGrouping grouping) {
  switch (grouping) {
    case DateGrouping::kDay:
      return start + 1;
    case DateGrouping::kWeek:
      return start + 7;
    case DateGrouping::kMonth:
      // From the first of a month, 31 days lead into the next month but not past it: 1 February
      // 2001 goes to 4 March, and GroupStart brings that back to 1 March.
      return GroupStart(start + 31, DateGrouping::kMonth);
  }
  return start + 1;
}

std::string GroupLabel(int64_t start, DateGrouping grouping) {
  // The first week can start at day -5, which has no date in this form, so its label is that of
  // day 0.
  const std::string day = Day(static_cast<uint32_t>(std::max<int64_t>(start, 0) * kSecondsPerDay));
  return grouping == DateGrouping::kMonth ? day.substr(0, 7) : day;
}

void HtmlReport::Span::Add(uint32_t date) {
  // Date 0 marks a record without a date. It must stay out, because first == 0 also means that
  // nothing was added yet.
  if (date == 0) return;
  if (first == 0 || date < first) first = date;
  if (date > last) last = date;
}

// Must run before the file's records: it sets the skip flag, the labels and the two pointers that
// AddRecord and its helpers rely on. A damaged file is listed, and its machine and version are
// counted, even when its records are to be left out.
void HtmlReport::BeginFile(const LogFile& file) {
  ++m_files;
  if (!file.Verified()) {
    std::string reason;
    if (!file.problems.empty()) {
      reason = "at byte " + std::to_string(file.problems.front().offset) + ": " +
               file.problems.front().message;
    }
    m_damaged.emplace_back(file.path, reason);
  }
  m_skipFile = !file.Verified() && !m_includeDamaged;
  // Cleared first so that no record of this file can be added to the previous file's machine.
  m_machineNow = nullptr;
  m_machine = MachineLabel(file);
  // Each map stops growing at kMaxTrackedKeys, which bounds the memory. Keys already present go on
  // counting; new ones are no longer taken in.
  if (m_machines.size() < kMaxTrackedKeys) m_machines.insert(m_machine);
  m_version = VersionLabel(file);
  auto it = m_versions.find(m_version);
  if (it == m_versions.end() && m_versions.size() < kMaxTrackedKeys) {
    it = m_versions.emplace(m_version, VersionInfo()).first;
  }
  // The pointer stays good while other versions are added, because inserting into a map does not
  // move its elements. Null means the limit was reached, and the records then count without a
  // version entry.
  m_versionInfo = it != m_versions.end() ? &it->second : nullptr;
  {
    auto m = m_machineInfo.find(m_machine);
    if (m == m_machineInfo.end() && m_machineInfo.size() < kMaxTrackedKeys && !m_skipFile) {
      m = m_machineInfo.emplace(m_machine, MachineInfo()).first;
    }
    // A skipped file gets null even when its machine is known from another file.
    m_machineNow = m != m_machineInfo.end() && !m_skipFile ? &m->second : nullptr;
    if (m_machineNow && file.KnownFormat()) m_machineNow->versions.insert(m_version);
  }
  // A version counts its machines by the files that carry it.
  if (m_versionInfo && m_versionInfo->machines.size() < kMaxTrackedKeys) {
    m_versionInfo->machines.insert(m_machine);
  }
}

void HtmlReport::AddRecord(const Record& record) {
  if (m_skipFile) return;
  // Counted before any limit applies, so the total covers records whose key finds no room later.
  ++m_records;
  if (record.isError) {
    AddError(record.error);
    return;
  }
  const LogRecord& r = record.log;
  AddLog(r);
  // A snapshot value is kept once per week, name and machine, and the newest wins. When a machine
  // writes 50 on Tuesday and 60 on Friday, 60 stays, whichever is read first. Undated values have
  // no week and are left out.
  if (r.id == kSnapshotValueId && r.date != 0) {
    const int64_t week = GroupStart(r.date / kSecondsPerDay, DateGrouping::kWeek);
    SnapshotKey key{week, Cut(r.text), m_machine};
    // A known name may still get new weeks after the limit on names is reached; only a new name is
    // turned away.
    if (!m_snapshotNames.count(key.name) && m_snapshotNames.size() >= kMaxTrackedKeys) return;
    auto it = m_snapshotLatest.find(key);
    if (it == m_snapshotLatest.end()) {
      if (!RoomForDatedCount()) return;
      // The name has to be stored before the key is moved from in the next statement. It is stored
      // only once there is room for its value.
      m_snapshotNames.insert(key.name);
      m_snapshotLatest.emplace(std::move(key), std::make_pair(r.date, double(r.value)));
    } else if (r.date >= it->second.first) {
      it->second = {r.date, double(r.value)};
    }
  }
}

// Nothing to close: BeginFile sets the members of the current file anew.
void HtmlReport::EndFile() {}

std::map<std::pair<int64_t, std::string>, double> HtmlReport::SnapshotSums() const {
  std::map<std::pair<int64_t, std::string>, double> sums;
  // Adds the machines' last values: 60 from one and 40 from another in the same week give 100 for
  // that name.
  for (const auto& [key, latest] : m_snapshotLatest) sums[{key.week, key.name}] += latest.second;
  return sums;
}

// Feeds a file held in memory through the same three calls as one read record by record, so both
// ways give the same figures. Log records go first, then errors, and one Record object is reused
// for both.
void HtmlReport::AddFile(const LoadedLogFile& file) {
  BeginFile(file);
  Record record;
  record.isError = false;
  for (const LogRecord& r : file.logs) {
    record.log = r;
    AddRecord(record);
  }
  record.isError = true;
  for (const ErrorRecord& r : file.errors) {
    record.error = r;
    AddRecord(record);
  }
  EndFile();
}

// Updates what log records have in common, then sends each to one place by its id: session start,
// session end, snapshot value, counter or event. The returns between the branches keep a record
// from being counted twice.
void HtmlReport::AddLog(const LogRecord& r) {
  const std::string& version = m_version;
  if (r.date == 0) {
    ++m_undated;
  } else {
    m_period.Add(r.date);
  }
  if (m_machineNow) {
    m_machineNow->seen.Add(r.date);
    if (r.id == kSessionStartId) ++m_machineNow->sessions;
  }
  if (m_versionInfo) {
    VersionInfo& v = *m_versionInfo;
    v.seen.Add(r.date);
    ++v.records;
    if (r.id == kSessionStartId) ++v.sessions;
  }
  const int64_t day = r.date / kSecondsPerDay;
  if (r.id == kSessionStartId) {
    // An undated start already counts for its machine and version above, but it has no day in the
    // chart.
    if (r.date != 0) {
      std::map<std::string, uint64_t>& byVersion = m_sessionsByDay[day];
      // A version that found no room in m_versions is drawn under "other".
      const std::string& key = m_versionInfo ? version : "other";
      auto it = byVersion.find(key);
      // Room is asked for only when the key is new, because asking already uses up a place.
      if (it == byVersion.end() && RoomForDatedCount()) it = byVersion.emplace(key, 0).first;
      if (it != byVersion.end()) ++it->second;
    }
    return;
  }
  if (r.id == kSessionEndId) {
    if (m_lengthBins.empty()) m_lengthBins.assign(kLengthBins, 0);
    const int64_t seconds = SpanSeconds(r.usage);  // hours count in full
    // Passes each bound the length has reached: 900 seconds passes 60, 300 and 900 and ends in bin
    // 3, "15-30 min". The loop stops at the last bin, which has no bound to compare with.
    size_t bin = 0;
    while (bin < kLengthBins - 1 && seconds >= kLengthBounds[bin]) ++bin;
    ++m_lengthBins[bin];
    ++m_sessionEnds;
    return;
  }
  // AddRecord handles the value itself; here it only had to count for the period, the machine and
  // the version.
  if (r.id == kSnapshotValueId) return;
  // The value alone tells a counter from an event, so an id that writes both zero and other values
  // appears in both tables.
  if (r.value != 0) {
    auto it = m_counters.find(r.id);
    if (it == m_counters.end()) {
      if (m_counters.size() >= kMaxTrackedKeys) return;
      it = m_counters.emplace(r.id, CounterInfo()).first;
    }
    it->second.total += r.value;
    ++it->second.records;
    it->second.seen.Add(r.date);
    return;
  }
  auto it = m_events.find(r.id);
  if (it == m_events.end()) {
    if (m_events.size() >= kMaxTrackedKeys) return;
    it = m_events.emplace(r.id, EventInfo()).first;
    // The size already includes the new event, so the first kMaxTrendIds ids get counts per day.
    // Later ids keep only their total, which limits the number of day entries.
    it->second.trend = m_events.size() <= kMaxTrendIds;
    it->second.example = TableText(r.text);
  }
  ++it->second.count;
  // The total above includes undated events, so it can be larger than the sum over the days.
  if (r.date != 0 && it->second.trend) {
    const auto key = std::make_pair(day, r.id);
    auto counted = m_eventsByDay.find(key);
    if (counted == m_eventsByDay.end() && RoomForDatedCount()) {
      counted = m_eventsByDay.emplace(key, 0).first;
    }
    if (counted != m_eventsByDay.end()) ++counted->second;
  }
}

// One budget for the daily sessions, daily events and weekly snapshot values. A true result has
// taken a place, so call it only right before inserting a new key. The first refusal sets the flag
// that makes the footer say that counts are missing.
bool HtmlReport::RoomForDatedCount() {
  if (m_datedCounts >= m_maxDatedCounts) {
    m_datedCountsCut = true;
    return false;
  }
  ++m_datedCounts;
  return true;
}

void HtmlReport::AddError(const ErrorRecord& r) {
  const std::string& version = m_version;
  // Includes errors whose id and version find no room in m_errors, so the figure over the table
  // can exceed the sum of its rows.
  ++m_errorRecords;
  if (m_machineNow) {
    ++m_machineNow->errors;
    m_machineNow->seen.Add(r.date);
  }
  if (r.date == 0) {
    ++m_undated;
  } else {
    m_period.Add(r.date);
  }
  // The same id under two versions makes two entries, each with the text of its own first record.
  const auto key = std::make_pair(static_cast<int32_t>(r.id), version);
  auto it = m_errors.find(key);
  if (it == m_errors.end()) {
    if (m_errors.size() >= kMaxTrackedKeys) return;
    it = m_errors.emplace(key, ErrorInfo()).first;
    it->second.text = TableText(r.text1);
  }
  ++it->second.count;
  // Span::Add ignores date 0, so an undated error counts without changing the first and last day.
  it->second.seen.Add(r.date);
  if (m_versionInfo) {
    m_versionInfo->seen.Add(r.date);
    ++m_versionInfo->records;
  }
}

// Builds the date axis once and hands it to the sections, so sessions and events share the same
// groups and labels. It changes no member and may be called again.
void HtmlReport::Render(std::ostream& out, const std::string& filterNote) const {
  Axis axis;
  axis.filterNote = filterNote;
  // Without a dated record the groups and labels stay empty, and the charts over time have no
  // categories.
  axis.dated = m_period.first != 0;
  const int64_t firstDay = axis.dated ? m_period.first / kSecondsPerDay : 0;
  const int64_t lastDay = axis.dated ? m_period.last / kSecondsPerDay : 0;
  const DateGrouping grouping = GroupingFor(firstDay, lastDay);
  if (axis.dated) axis.groups = Groups(firstDay, lastDay, grouping);
  for (int64_t g : axis.groups) axis.labels.push_back(GroupLabel(g, grouping));
  axis.per = GroupWord(grouping);

  RenderHeader(out, axis);
  RenderSessions(out, axis);
  RenderLengths(out, axis);
  RenderEvents(out, axis);
  RenderCounters(out, axis);
  RenderErrors(out);
  RenderSnapshots(out, axis);
  RenderVersions(out);
  RenderMachines(out);
  RenderFooter(out);
}

// The page's head, what the report covers, and the damaged files.
void HtmlReport::RenderHeader(std::ostream& out, const Axis& axis) const {
  const std::string& filterNote = axis.filterNote;
  const bool dated = axis.dated;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\">"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      << "<title>ETabul report</title><style>" << kStyle << "</style></head><body><main>\n";

  // Header: what the report covers.
  out << "<header><h1>ETabul report</h1><p class=\"note\">";
  if (dated) {
    out << "From " << Day(m_period.first) << " to " << Day(m_period.last);
  } else {
    out << "No dated records";
  }
  out << ". Dates are each machine's local time as the files store it; the files carry no time "
         "zone.";
  if (!filterNote.empty()) out << " Filters: " << MarkupText(filterNote) << ".";
  out << "</p><div class=\"facts\">"
      << "<div><b>" << GroupedNumber(static_cast<double>(m_machines.size()))
      << "</b>machines (identities)</div>"
      << "<div><b>" << GroupedNumber(static_cast<double>(m_files)) << "</b>files</div>"
      << "<div><b>" << GroupedNumber(static_cast<double>(m_records)) << "</b>records</div>"
      << "<div><b>" << GroupedNumber(static_cast<double>(m_versions.size())) << "</b>versions</div>"
      << "<div><b" << (m_damaged.empty() ? "" : " class=\"damaged\"") << ">"
      << GroupedNumber(static_cast<double>(m_damaged.size())) << "</b>damaged files</div>"
      << "</div></header>\n";
  if (!m_damaged.empty()) {
    out << "<section id=\"damaged\"><h2 class=\"damaged\">Damaged files</h2><p class=\"note\">"
        << (m_includeDamaged ? "What could be read of them is in the report."
                             : "Their records are left out of the report's figures.")
        << "</p><table><tr><th>File</th>"
           "<th>Reason</th></tr>";
    for (size_t i = 0; i < m_damaged.size() && i < kMaxTableRows; ++i) {
      out << "<tr><td class=\"t\">" << MarkupText(m_damaged[i].first) << "</td><td class=\"t\">"
          << MarkupText(m_damaged[i].second) << "</td></tr>";
    }
    out << "</table></section>\n";
  }
}

// Sessions per day (or week, month), stacked by version.
void HtmlReport::RenderSessions(std::ostream& out, const Axis& axis) const {
  const std::vector<int64_t>& groups = axis.groups;
  const std::vector<std::string>& groupLabels = axis.labels;
  const std::string& per = axis.per;
  const std::string& filterNote = axis.filterNote;
  std::map<std::string, double> weight;
  for (const auto& [day, byVersion] : m_sessionsByDay) {
    // The weight is a version's sessions over the whole period, so the choice of versions does not
    // favour single busy days.
    for (const auto& [version, n] : byVersion) weight[version] += static_cast<double>(n);
  }
  std::vector<std::string> top =
      Ranked(weight, weight.size() > kTopSeries + 1 ? kTopSeries : kTopSeries + 1);
  const bool other = top.size() < weight.size();
  Chart chart;
  chart.kind = ChartKind::kBars;
  chart.title = "Sessions per " + per + " by version";
  chart.xTitle = per;
  chart.yTitle = "sessions";
  chart.categories = groupLabels;
  for (const std::string& v : top) chart.series.push_back({v, std::vector<double>(groups.size())});
  if (other) chart.series.push_back({"other", std::vector<double>(groups.size())});
  for (const auto& [day, byVersion] : m_sessionsByDay) {
    // The groups are not empty here: a start enters m_sessionsByDay only with a date, and that
    // date has also widened the period.
    const size_t g = GroupIndex(groups, day);
    for (const auto& [version, n] : byVersion) {
      const auto it = std::find(top.begin(), top.end(), version);
      // A version outside the top gets the index just after the named series, which is where
      // "other" was added. The test below covers the case without that series.
      const size_t k = it != top.end() ? static_cast<size_t>(it - top.begin()) : top.size();
      if (k < chart.series.size()) chart.series[k].values[g] += static_cast<double>(n);
    }
  }
  Figure(out, "sessions", "Sessions per " + per + ", by application version", chart, filterNote);
}

// Session lengths.
void HtmlReport::RenderLengths(std::ostream& out, const Axis& axis) const {
  const std::string& filterNote = axis.filterNote;
  Chart chart;
  chart.kind = ChartKind::kBars;
  chart.title = "Session lengths";
  chart.xTitle = "session length (from the session's end record)";
  chart.yTitle = "sessions";
  chart.height = 260;
  // m_lengthBins is first allocated at a session end, so without one the chart stays empty and
  // Figure explains why.
  if (m_sessionEnds > 0) {
    chart.categories.assign(kLengthLabels, kLengthLabels + kLengthBins);
    ChartSeries s{"sessions", {}};
    for (uint64_t n : m_lengthBins) s.values.push_back(static_cast<double>(n));
    chart.series.push_back(s);
  }
  Figure(out, "lengths", "Session lengths", chart, filterNote,
         GroupedNumber(static_cast<double>(m_sessionEnds)) +
             (m_sessionEnds == 1 ? " session" : " sessions") + " with an end record");
}

// Top events.
void HtmlReport::RenderEvents(std::ostream& out, const Axis& axis) const {
  const std::vector<int64_t>& groups = axis.groups;
  const std::vector<std::string>& groupLabels = axis.labels;
  const std::string& per = axis.per;
  const std::string& filterNote = axis.filterNote;
  std::map<int32_t, double> weight;
  // The ranking uses the complete counts, undated events included, while the lines use only the
  // counts per day.
  for (const auto& [id, info] : m_events) weight[id] = static_cast<double>(info.count);
  const std::vector<int32_t> top = Ranked(weight, kTopEvents);
  Chart chart;
  chart.kind = ChartKind::kLines;
  chart.title = "Top events per " + per;
  chart.xTitle = per;
  chart.yTitle = "events";
  chart.categories = groupLabels;
  // The legend names an event by its id and its first text.
  for (int32_t id : top) {
    const std::string& example = m_events.at(id).example;
    std::string name = IdLabel(id);
    if (!example.empty()) {
      // At most 24 bytes of the text go into the legend. The loop then moves the cut off
      // continuation bytes, as in Cut; a text that fits is neither shortened nor given dots.
      size_t cut = std::min<size_t>(example.size(), 24);
      while (cut > 0 && cut < example.size() && (example[cut] & 0xC0) == 0x80) --cut;
      name += " " + example.substr(0, cut) + (cut < example.size() ? "..." : "");
    }
    chart.series.push_back({name, std::vector<double>(groups.size())});
  }
  for (const auto& [key, n] : m_eventsByDay) {
    const auto it = std::find(top.begin(), top.end(), key.second);
    // Events outside the top are not drawn, and no line stands for the rest; the table below has
    // their totals.
    if (it == top.end()) continue;
    chart.series[static_cast<size_t>(it - top.begin())].values[GroupIndex(groups, key.first)] +=
        static_cast<double>(n);
  }
  // Without events the categories are removed too, so the chart does not show a date axis with no
  // data.
  if (top.empty()) chart.categories.clear();
  Figure(out, "events", "Top events per " + per, chart, filterNote);
  out << "<section id=\"event-table\"><h2>Events by count</h2><table><tr><th>Event</th>"
         "<th class=\"n\">Count</th><th>Text of the first one</th></tr>";
  // The table ranks again with its own, larger limit, so its first rows are the events drawn
  // above.
  const std::vector<int32_t> all = Ranked(weight, kMaxTableRows);
  if (all.empty()) out << "<tr><td colspan=\"3\">No events.</td></tr>";
  for (int32_t id : all) {
    const EventInfo& info = m_events.at(id);
    out << "<tr><td>" << IdLabel(id) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.count)) << "</td><td class=\"t\">"
        << MarkupText(info.example) << "</td></tr>";
  }
  MoreRows(out, weight.size(), 3);
  out << "</table></section>\n";
}

// Counter totals.
void HtmlReport::RenderCounters(std::ostream& out, const Axis& axis) const {
  const std::string& filterNote = axis.filterNote;
  std::map<int32_t, double> weight;
  for (const auto& [id, info] : m_counters) weight[id] = static_cast<double>(info.total);
  const std::vector<int32_t> top = Ranked(weight, kTopCounters);
  Chart chart;
  chart.kind = ChartKind::kBars;
  chart.title = "Counter totals";
  chart.xTitle = "counter";
  chart.yTitle = "total";
  chart.height = 260;
  ChartSeries s{"total", {}};
  for (int32_t id : top) {
    chart.categories.push_back(IdLabel(id));
    s.values.push_back(weight[id]);
  }
  // With no counters the chart gets no series at all, rather than one without values.
  if (!top.empty()) chart.series.push_back(s);
  Figure(out, "counters", "Counter totals", chart, filterNote);
  out << "<section id=\"counter-table\"><h2>Counters</h2><table><tr><th>Counter</th>"
         "<th class=\"n\">Total</th><th class=\"n\">Records</th><th>First</th><th>Last</th>"
         "</tr>";
  if (weight.empty()) out << "<tr><td colspan=\"5\">No counters.</td></tr>";
  for (int32_t id : Ranked(weight, kMaxTableRows)) {
    const CounterInfo& info = m_counters.at(id);
    out << "<tr><td>" << IdLabel(id) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.total)) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.records)) << "</td><td>"
        << (info.seen.first ? Day(info.seen.first) : "") << "</td><td>"
        << (info.seen.last ? Day(info.seen.last) : "") << "</td></tr>";
  }
  MoreRows(out, weight.size(), 5);
  out << "</table></section>\n";
}

// Errors by id and version.
void HtmlReport::RenderErrors(std::ostream& out) const {
  std::map<std::pair<int32_t, std::string>, double> weight;
  // The key is the pair of id and version, so equal counts are listed by id and then by version.
  for (const auto& [key, info] : m_errors) weight[key] = static_cast<double>(info.count);
  out << "<section id=\"errors\"><h2>Errors by id and version</h2><p class=\"note\">"
      << GroupedNumber(static_cast<double>(m_errorRecords))
      << " error records (failed assertions). The id is the low 16 bits the file keeps.</p>"
         "<table><tr><th>Id</th><th>Version</th><th class=\"n\">Count</th><th>First</th>"
         "<th>Last</th><th>Text of the first one</th></tr>";
  if (weight.empty()) out << "<tr><td colspan=\"6\">No errors.</td></tr>";
  for (const auto& key : Ranked(weight, kMaxTableRows)) {
    const ErrorInfo& info = m_errors.at(key);
    out << "<tr><td>" << key.first << "</td><td>" << MarkupText(key.second)
        << "</td><td class=\"n\">" << GroupedNumber(static_cast<double>(info.count)) << "</td><td>"
        << (info.seen.first ? Day(info.seen.first) : "") << "</td><td>"
        << (info.seen.last ? Day(info.seen.last) : "") << "</td><td class=\"t\">"
        << MarkupText(info.text) << "</td></tr>";
  }
  MoreRows(out, weight.size(), 6);
  out << "</table></section>\n";
}

// Snapshot values per week.
void HtmlReport::RenderSnapshots(std::ostream& out, const Axis& axis) const {
  const std::string& filterNote = axis.filterNote;
  // The sums are ordered by week first and then by name; the weekly chart and the table are both
  // made from them.
  const std::map<std::pair<int64_t, std::string>, double> sums = SnapshotSums();
  std::map<std::string, double> weight;
  int64_t firstWeek = 0, lastWeek = 0;
  bool any = false;
  for (const auto& [key, value] : sums) {
    // A name weighs as many weeks as it has values, not the size of its values. Names of small
    // quantities can thus be drawn beside large ones.
    weight[key.second] += 1;
    if (!any || key.first < firstWeek) firstWeek = key.first;
    if (!any || key.first > lastWeek) lastWeek = key.first;
    any = true;
  }
  const std::vector<std::string> top = Ranked(weight, kTopSeries + 1);
  std::vector<int64_t> weeks;
  // This axis is separate from the report's: it spans only the weeks with snapshot values and
  // stays weekly however long the period is. A week in between without a value remains 0.
  if (any) weeks = Groups(firstWeek, lastWeek, DateGrouping::kWeek);
  Chart chart;
  chart.kind = ChartKind::kLines;
  chart.title = "Snapshot values per week";
  chart.xTitle = "week (from Monday)";
  chart.yTitle = "value (sum over machines)";
  for (int64_t w : weeks) chart.categories.push_back(GroupLabel(w, DateGrouping::kWeek));
  for (const std::string& name : top) {
    chart.series.push_back({name, std::vector<double>(weeks.size())});
  }
  for (const auto& [key, value] : sums) {
    const auto it = std::find(top.begin(), top.end(), key.second);
    if (it == top.end()) continue;
    chart.series[static_cast<size_t>(it - top.begin())].values[GroupIndex(weeks, key.first)] =
        value;
  }
  // Names of very different sizes (a count of ~50 beside a size of ~40,000)
  // get charts of their own, each with its axis: one per band of two
  // decades, largest first.
  std::map<int, std::vector<size_t>, std::greater<int>> bands;
  for (size_t k = 0; k < chart.series.size(); ++k) {
    const std::vector<double>& values = chart.series[k].values;
    const double largest = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    // Halving the logarithm puts values below 100 in band 0, those from 100 to 9,999 in band 1 and
    // those from 10,000 to 999,999 in band 2. So 50 gives 0 and 40,000 gives 2. A largest value
    // below 1 goes to band 0 directly, since the logarithm of 0 is not finite.
    bands[largest >= 1 ? static_cast<int>(std::floor(std::log10(largest) / 2)) : 0].push_back(k);
  }
  const char* const note = "Each machine's last value of the week, added over the machines.";
  if (bands.size() <= 1) {
    Figure(out, "snapshots", "Snapshot values per week", chart, filterNote, note);
  } else {
    out << "<section id=\"snapshots\"><h2>Snapshot values per week</h2><p class=\"note\">" << note
        << " Names of different sizes have charts of their own.</p>";
    for (const auto& [band, members] : bands) {
      // The copy keeps the title, the axis texts and all weeks, so the charts stand under each
      // other with the same weeks.
      Chart part = chart;
      part.series.clear();
      part.height = 220;
      for (size_t k : members) part.series.push_back(chart.series[k]);
      // A chart of one name has no legend: its axis names it.
      if (part.series.size() == 1) part.yTitle = part.series[0].name + " (sum over machines)";
      out << "<figure style=\"margin:0\">" << RenderSvgChart(part) << "</figure>";
    }
    out << "</section>\n";
  }
  // The table gives every name its own numbers.
  struct Latest {
    int64_t week = 0;
    double value = 0;
    size_t weeks = 0;
  };
  std::map<std::string, Latest> latest;
  for (const auto& [key, value] : sums) {
    Latest& l = latest[key.second];
    // The first entry is recognised by its count and not by its week, because a week can start at
    // -5, below the initial 0.
    if (l.weeks == 0 || key.first >= l.week) {
      l.week = key.first;
      l.value = value;
    }
    ++l.weeks;
  }
  out << "<section id=\"snapshot-table\"><h2>Snapshot values, latest week</h2><table><tr>"
         "<th>Name</th><th class=\"n\">Value</th><th>Week</th><th class=\"n\">Weeks</th></tr>";
  if (latest.empty()) out << "<tr><td colspan=\"4\">No snapshot values.</td></tr>";
  size_t rows = 0;
  for (const auto& [name, l] : latest) {
    // These rows go by name and not by size, so past the limit it is the last names that are left
    // out.
    if (++rows > kMaxTableRows) break;
    out << "<tr><td class=\"t\">" << MarkupText(name) << "</td><td class=\"n\">"
        << GroupedNumber(l.value) << "</td><td>" << GroupLabel(l.week, DateGrouping::kWeek)
        << "</td><td class=\"n\">" << l.weeks << "</td></tr>";
  }
  MoreRows(out, latest.size(), 4);
  out << "</table></section>\n";
}

// Versions.
void HtmlReport::RenderVersions(std::ostream& out) const {
  std::vector<std::pair<std::string, const VersionInfo*>> rows;
  // The rows point into m_versions instead of copying each version's set of machines. That holds
  // because nothing is added while the page is rendered.
  for (const auto& [name, info] : m_versions) rows.emplace_back(name, &info);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Versions are listed in the order they appeared. One with undated records only, or with none,
    // has first == 0 and goes to the top with empty dates.
    return a.second->seen.first < b.second->seen.first;
  });
  out << "<section id=\"versions\"><h2>Application versions</h2><table><tr><th>Version</th>"
         "<th class=\"n\">Machines</th><th class=\"n\">Sessions</th><th class=\"n\">Records"
         "</th><th>First seen</th><th>Last seen</th></tr>";
  for (size_t i = 0; i < rows.size() && i < kMaxTableRows; ++i) {
    const VersionInfo& info = *rows[i].second;
    out << "<tr><td>" << MarkupText(rows[i].first) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.machines.size())) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.sessions)) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.records)) << "</td><td>"
        << (info.seen.first ? Day(info.seen.first) : "") << "</td><td>"
        << (info.seen.last ? Day(info.seen.last) : "") << "</td></tr>";
  }
  out << "</table></section>\n";
}

// What the page leaves out, and who made it.
void HtmlReport::RenderFooter(std::ostream& out) const {
  out << "<p class=\"note\">Made by etabul-dump " << ETABUL_VERSION_MAJOR << "."
      << ETABUL_VERSION_MINOR << "." << ETABUL_VERSION_PATCH << ".";
  // Set by RoomForDatedCount. Without this sentence a reader could take the charts for complete.
  if (m_datedCountsCut) {
    out << " The charts leave out some counts per day: the records span too many days, ids,"
           " versions or names to keep them all.";
  }
  if (m_undated > 0) {
    out << " " << GroupedNumber(static_cast<double>(m_undated))
        << " records without a date are counted in the totals but not in the charts.";
  }
  out << "</p></main></body></html>\n";
}

// One row per machine: its versions, when it was seen, its sessions and
// errors, and the latest value of each snapshot name it set.
void HtmlReport::RenderMachines(std::ostream& out) const {
  // Regroups the values by machine and then by name, so that each row below finds its own with one
  // lookup.
  std::map<std::string, std::map<std::string, std::pair<int64_t, double>>> latest;
  for (const auto& [key, value] : m_snapshotLatest) {
    auto& slot = latest[key.machine][key.name];
    // Week starts are Mondays, -5, 2, 9 and so on, so 0 is never one of them and can mark an
    // unused slot. The comparison finds the latest week in whatever order the keys come.
    if (slot.first == 0 || key.week >= slot.first) slot = {key.week, value.second};
  }
  out << "<section id=\"machines\"><h2>Machines</h2><table><tr><th>Identity</th>"
         "<th>Versions</th><th>First seen</th><th>Last seen</th><th class=\"n\">Sessions</th>"
         "<th class=\"n\">Errors</th><th>Latest snapshot values</th></tr>";
  // A machine seen only in skipped files has no entry here, although the header's count includes
  // it.
  if (m_machineInfo.empty()) out << "<tr><td colspan=\"7\">No machines.</td></tr>";
  size_t rows = 0;
  for (const auto& [machine, info] : m_machineInfo) {
    if (++rows > kMaxTableRows) break;
    std::string versions;
    for (const std::string& v : info.versions) versions += (versions.empty() ? "" : ", ") + v;
    std::string values;
    const auto found = latest.find(machine);
    if (found != latest.end()) {
      size_t shown = 0;
      for (const auto& [name, value] : found->second) {
        // The ninth name is replaced by dots, so a row lists at most eight values, the first ones
        // by name.
        if (++shown > 8) {
          values += ", ...";
          break;
        }
        values += (values.empty() ? "" : ", ") + name + " " + GroupedNumber(value.second);
      }
    }
    out << "<tr><td class=\"t\">" << MarkupText(machine) << "</td><td class=\"t\">"
        << MarkupText(versions) << "</td><td>" << (info.seen.first ? Day(info.seen.first) : "")
        << "</td><td>" << (info.seen.last ? Day(info.seen.last) : "") << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.sessions)) << "</td><td class=\"n\">"
        << GroupedNumber(static_cast<double>(info.errors)) << "</td><td class=\"t\">"
        << MarkupText(values) << "</td></tr>";
  }
  MoreRows(out, m_machineInfo.size(), 7);
  out << "</table></section>\n";
}

namespace {

// Passes each file and record on to the report and holds the open output file until Finish. The
// message stream is kept as a reference and must outlive the writer.
class HtmlWriter : public Writer {
 public:
  HtmlWriter(std::ofstream file, std::string path, std::string filterNote, std::ostream& out,
             bool includeDamaged)
      : m_file(std::move(file)),
        m_path(std::move(path)),
        m_filterNote(std::move(filterNote)),
        m_out(out) {
    m_report.IncludeDamaged(includeDamaged);
  }

  bool Begin(const LogFile& file) override {
    m_report.BeginFile(file);
    return true;
  }
  bool Take(const LogFile&, const Record& record) override {
    m_report.AddRecord(record);
    return true;
  }
  bool End(const LogFile&) override {
    m_report.EndFile();
    return true;
  }

  bool Finish(const Totals& totals) override {
    m_report.Render(m_file, m_filterNote);
    // Writes are buffered, so a full disk may show only at the flush. Testing the stream before it
    // could report success for an incomplete page.
    m_file.flush();
    if (!m_file) {
      m_out << "etabul-dump: " << ShownPath(m_path) << ": cannot write the report\n";
      return false;
    }
    m_out << "wrote the report of " << totals.files << (totals.files == 1 ? " file, " : " files, ")
          << m_report.records() << " records to " << ShownPath(m_path) << "\n";
    return true;
  }

 private:
  std::ofstream m_file;
  std::string m_path;
  std::string m_filterNote;
  std::ostream& m_out;
  HtmlReport m_report;
};

}  // namespace

std::unique_ptr<Writer> MakeHtmlWriter(const std::string& path, const std::string& filterNote,
                                       std::ostream& out, std::string* error, bool includeDamaged) {
  // Opened before any file is read, so a bad path fails at once and not after the whole run. An
  // existing report is emptied here, and binary mode keeps the line ends as written.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    *error = std::string("cannot create the report: ") + std::strerror(errno);
    // A null result comes with *error set, and no writer then exists to be finished.
    return nullptr;
  }
  return std::make_unique<HtmlWriter>(std::move(file), path, filterNote, out, includeDamaged);
}

}  // namespace etabul::dump
