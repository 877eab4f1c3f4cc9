/*
 * Condenses log records into grouped totals and into a list of sessions. Both collectors take one
 * record at a time through Add, together with the file it came from, and hand out sorted copies at
 * the end. GroupTotals keeps one row per combination of keys and id. SessionList rebuilds sessions
 * from start, event and end records and assigns errors to them, so a session must be added before
 * errors that belong to it. The parsers turn option words into the grouping and order used.
 */
#include "aggregation.h"

#include <algorithm>

#include "dump_format.h"

namespace etabul::dump {

// Compares with GroupByName, so the spelling lives in one place. A new key needs an entry in kAll
// as well as a case there. On false *groupBy is unchanged.
bool ParseGroupBy(std::string_view word, GroupBy* groupBy) {
  static const GroupBy kAll[] = {GroupBy::kId, GroupBy::kVersion, GroupBy::kDay, GroupBy::kIdentity,
                                 GroupBy::kFile};
  for (GroupBy g : kAll) {
    if (word == GroupByName(g)) {
      *groupBy = g;
      return true;
    }
  }
  return false;
}

const char* GroupByName(GroupBy groupBy) {
  switch (groupBy) {
    case GroupBy::kVersion:
      return "version";
    case GroupBy::kDay:
      return "day";
    case GroupBy::kIdentity:
      return "identity";
    case GroupBy::kFile:
      return "file";
    case GroupBy::kId:
      break;
  }
  return "id";
}

std::string VersionLabel(const LogFile& file) {
  return file.KnownFormat() ? VersionText(file.header.appVersion) : "unknown";
}

// The identity from the file comes first, then the digests in its header. Files with neither share
// the label "unknown" and so count as one machine.
std::string MachineLabel(const LogFile& file) {
  if (file.identity.named) return file.identity.Label();
  if (file.headerRead)
    return Hex(file.header.idNumberDigest, 16) + Hex(file.header.idCodeDigest, 16);
  return "unknown";
}

// Up to 32767 the span is in seconds, above that in hours counted down from 65536: 65534 is 2
// hours, 7200 seconds. The largest result, 32768 hours, fits in 32 bits.
uint32_t SpanSeconds(uint16_t span) { return span <= 32767 ? span : (65536u - span) * 3600u; }

bool ParseGroupList(std::string_view words, Grouping* grouping) {
  grouping->by.clear();
  size_t start = 0;
  // The comparison includes the end, so an empty word is still examined and refused: "day," fails
  // at position 4, and an empty list fails at once. After a failure, by holds the words accepted
  // before it.
  while (start <= words.size()) {
    // Turns npos, for the last word, into the end of the list.
    const size_t comma = std::min(words.find(',', start), words.size());
    GroupBy by;
    if (!ParseGroupBy(words.substr(start, comma - start), &by) ||
        std::find(grouping->by.begin(), grouping->by.end(), by) != grouping->by.end()) {
      return false;
    }
    grouping->by.push_back(by);
    start = comma + 1;
  }
  return !grouping->by.empty();
}

bool ParseGroupSort(std::string_view word, GroupSort* sort) {
  static const std::pair<const char*, GroupSort> kSorts[] = {{"keys", GroupSort::kKeys},
                                                             {"records", GroupSort::kRecords},
                                                             {"total", GroupSort::kTotal},
                                                             {"first", GroupSort::kFirst},
                                                             {"last", GroupSort::kLast}};
  for (const auto& [name, value] : kSorts) {
    if (word == name) {
      *sort = value;
      return true;
    }
  }
  return false;
}

GroupTotals::GroupTotals(Grouping grouping) : m_grouping(std::move(grouping)) {
  for (GroupBy by : m_grouping.by) {
    // The id is left out because Add puts it at the end of every key anyway.
    if (by != GroupBy::kId) m_keys.push_back(by);
  }
}

std::vector<std::string> GroupTotals::KeyNames() const {
  std::vector<std::string> names;
  for (GroupBy by : m_keys) names.push_back(GroupByName(by));
  return names;
}

void GroupTotals::Add(const LogFile& file, const Record& record) {
  std::vector<Part> key;
  key.reserve(m_keys.size() + 1);
  for (GroupBy by : m_keys) {
    Part part;
    switch (by) {
      case GroupBy::kVersion:
        part.text = VersionLabel(file);
        break;
      case GroupBy::kDay:
        part.text = IsoDate(record.date()).substr(0, 10);
        break;
      case GroupBy::kIdentity:
        // The escaped text serves both as key and as output, so control characters from a log
        // cannot reach the terminal.
        part.text = EscapeForTerminal(MachineLabel(file));
        break;
      case GroupBy::kFile:
        part.text = EscapeForTerminal(file.path);
        break;
      case GroupBy::kId:
        break;
    }
    key.push_back(std::move(part));
  }
  Part id;
  id.number = record.id();
  if (record.isError) {
    id.text = "error " + std::to_string(record.error.id);
    id.number += int64_t{1} << 32;  // after every log id
  } else if (record.log.id == kSnapshotValueId) {
    id.text = std::to_string(record.log.id) + " " + EscapeForTerminal(record.log.text);
  } else {
    const char* label = ReservedIdLabel(record.log.id);
    id.text =
        *label ? std::to_string(record.log.id) + " (" + label + ")" : std::to_string(record.log.id);
  }
  key.push_back(id);
  auto it = m_rows.find(key);
  if (it == m_rows.end()) {
    it = m_rows.emplace(key, Entry()).first;
    GroupRow& row = it->second.row;
    // Stops before the last part, which is the id and has its own field.
    for (size_t i = 0; i + 1 < key.size(); ++i) row.keys.push_back(key[i].text);
    row.id = id.text;
  }
  Entry& entry = it->second;
  GroupRow& row = entry.row;
  const uint32_t date = record.date();
  // A new row has no dates yet, so its first record sets both; this must come before the count
  // goes up.
  if (row.records == 0 || date < row.first) row.first = date;
  if (row.records == 0 || date > row.last) row.last = date;
  ++row.records;
  if (!record.isError) {
    const LogRecord& r = record.log;
    if (r.id == kSnapshotValueId) {
      // A machine's value in the group is its latest one, whatever file
      // holds it; the row adds the machines' values.
      const std::string machine = MachineLabel(file);
      auto& latest = entry.latest[machine];
      // With equal dates the record added later wins. The sum is then rebuilt, since a newer value
      // replaces the machine's old one: A with 100 and later 120, plus B with 50, gives 170.
      if (date >= latest.first) latest = {date, r.value};
      row.hasTotal = true;
      row.total = 0;
      for (const auto& [who, value] : entry.latest) row.total += value.second;
    } else if (r.id == kSessionStartId) {
      row.hasTotal = true;
      // Session starts are counted, not summed; records already includes this one.
      row.total = row.records;
    } else if (r.id != kSessionEndId) {
      row.hasTotal = true;
      row.total += r.value;
    }
  }
  // Files come one after another, or interleaved when merged: count each once.
  if (entry.lastPath != file.path && entry.paths.insert(file.path).second) ++row.files;
  entry.lastPath = file.path;
}

// The map supplies the rows in key order, and the stable sorts keep that order among equals. The
// cut to the top rows comes last, so it keeps the best of the chosen order; top 0 means no limit.
std::vector<GroupRow> GroupTotals::Rows() const {
  std::vector<GroupRow> rows;
  rows.reserve(m_rows.size());
  for (const auto& [key, entry] : m_rows) rows.push_back(entry.row);
  const auto by = [](auto field, bool largestFirst) {
    return [field, largestFirst](const GroupRow& a, const GroupRow& b) {
      return largestFirst ? field(a) > field(b) : field(a) < field(b);
    };
  };
  switch (m_grouping.sort) {
    case GroupSort::kKeys:
      break;
    case GroupSort::kRecords:
      std::stable_sort(rows.begin(), rows.end(),
                       by([](const GroupRow& r) { return r.records; }, true));
      break;
    // Shifting totals by one puts rows without any total, as 0, behind rows whose total is 0, as
    // 1.
    case GroupSort::kTotal:
      std::stable_sort(rows.begin(), rows.end(),
                       by([](const GroupRow& r) { return r.hasTotal ? r.total + 1 : 0; }, true));
      break;
    case GroupSort::kFirst:
      std::stable_sort(rows.begin(), rows.end(),
                       by([](const GroupRow& r) { return r.first; }, false));
      break;
    case GroupSort::kLast:
      std::stable_sort(rows.begin(), rows.end(),
                       by([](const GroupRow& r) { return r.last; }, false));
      break;
  }
  if (m_grouping.top > 0 && rows.size() > m_grouping.top) rows.resize(m_grouping.top);
  return rows;
}

void SessionList::Add(const LogFile& file, const Record& record) {
  // The stem links an errors file to the statistics file of the same identity. A file without an
  // identity can only match itself.
  const std::string stem = file.identity.named ? file.identity.Stem() : file.path;
  if (record.isError) {
    auto found = m_byStem.find(stem);
    if (found == m_byStem.end()) return;
    Stem& s = found->second;
    // Sorting waits until an error needs it. Only the indexes move; m_sessions keeps its order,
    // because m_current points into it by position.
    if (!s.sorted) {
      std::stable_sort(s.sessions.begin(), s.sessions.end(), [this](size_t a, size_t b) {
        return m_sessions[a].start < m_sessions[b].start;
      });
      s.sorted = true;
    }
    const uint32_t date = record.error.date;
    // The latest session that started by then and had not ended.
    auto it = std::upper_bound(s.sessions.begin(), s.sessions.end(), date,
                               [this](uint32_t d, size_t i) { return d < m_sessions[i].start; });
    // Walks back from the last session started by the error's date. With sessions 100 to 150 and
    // one starting at 200, an error at 130 goes to the first, and one at 170 to none. A session
    // without an end accepts any later error.
    while (it != s.sessions.begin()) {
      --it;
      Session& session = m_sessions[*it];
      // Added in 64 bits, since a start close to the 32-bit limit plus the length could wrap and
      // look like an early end.
      const uint64_t end = session.ended ? uint64_t{session.start} + session.lengthSeconds
                                         : std::max(session.lastDate, date);
      if (date <= end) {
        ++session.errors;
        return;
      }
    }
    return;
  }
  if (file.identity.kind != FileKind::kStatistics) return;
  const LogRecord& r = record.log;
  if (r.id == kSessionStartId) {
    Session session;
    session.path = file.path;
    session.identity = file.identity;
    session.version = VersionLabel(file);
    session.start = r.date;
    session.lastDate = r.date;
    Stem& s = m_byStem[stem];
    // Appending keeps the list in order unless this start is earlier than the last one's.
    if (!s.sessions.empty() && m_sessions[s.sessions.back()].start > r.date) s.sorted = false;
    s.sessions.push_back(m_sessions.size());
    // Taken before the push, so it is the new session's index. Indexes stay valid when the vector
    // grows, where pointers would not.
    m_current[file.path] = m_sessions.size();
    m_sessions.push_back(std::move(session));
    return;
  }
  if (r.id == kSessionEndId) {
    // The end record carries its session's start date.
    auto found = m_byStem.find(stem);
    if (found != m_byStem.end()) {
      const std::vector<size_t>& list = found->second.sessions;
      // Searches from the back, so the most recently listed match is closed. The path must agree
      // too, as files with one stem share the list.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        Session& session = m_sessions[*it];
        if (session.start == r.date && !session.ended && session.path == file.path) {
          session.ended = true;
          session.lengthSeconds = SpanSeconds(r.usage);
          return;
        }
      }
    }
    // An end without its start (the start was in a part cut off): a session of its own.
    Session session;
    session.path = file.path;
    session.identity = file.identity;
    session.version = VersionLabel(file);
    session.start = r.date;
    session.lastDate = r.date;
    session.ended = true;
    session.lengthSeconds = SpanSeconds(r.usage);
    Stem& s = m_byStem[stem];
    // This start may be older than those listed, so the order has to be restored before the next
    // error search.
    s.sorted = false;
    s.sessions.push_back(m_sessions.size());
    m_sessions.push_back(std::move(session));
    return;
  }
  auto current = m_current.find(file.path);
  if (current == m_current.end()) return;  // records before any start
  // Events belong to the session last started in the same file, whatever their dates; max keeps
  // lastDate from moving back when the clock did.
  Session& session = m_sessions[current->second];
  ++session.events;
  session.lastDate = std::max(session.lastDate, r.date);
}

std::vector<Session> SessionList::Sessions() const {
  // Sorts a copy, because the stored indexes depend on the order of m_sessions.
  std::vector<Session> sessions = m_sessions;
  std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
    if (a.identity.Label() != b.identity.Label()) return a.identity.Label() < b.identity.Label();
    return a.start < b.start;
  });
  return sessions;
}

}  // namespace etabul::dump
