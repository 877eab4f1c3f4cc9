#include "aggregation.h"

#include <algorithm>

#include "dump_format.h"

namespace etabul::dump {

bool ParseGroupBy(std::string_view word, GroupBy* groupBy) {
  static const GroupBy kAll[] = {GroupBy::kId, GroupBy::kVersion, GroupBy::kDay,
                                 GroupBy::kIdentity};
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
    case GroupBy::kId:
      break;
  }
  return "id";
}

uint32_t SpanSeconds(uint16_t span) { return span <= 32767 ? span : (65536u - span) * 3600u; }

void GroupTotals::Add(const LogFile& file, const Record& record) {
  Key key;
  switch (m_by) {
    case GroupBy::kId: {
      key.number = record.id();
      if (record.isError) {
        key.text = "error " + std::to_string(record.error.id);
        key.number += int64_t{1} << 32;  // after every log id
      } else if (record.log.id == kSnapshotValueId) {
        key.text = std::to_string(record.log.id) + " " + EscapeForTerminal(record.log.text);
      } else {
        const char* label = ReservedIdLabel(record.log.id);
        key.text = *label ? std::to_string(record.log.id) + " (" + label + ")"
                          : std::to_string(record.log.id);
      }
      break;
    }
    case GroupBy::kVersion:
      key.text = file.KnownFormat() ? VersionText(file.header.appVersion) : "?";
      break;
    case GroupBy::kDay:
      key.text = IsoDate(record.date()).substr(0, 10);
      break;
    case GroupBy::kIdentity:
      key.text = EscapeForTerminal(file.identity.Label());
      break;
  }
  Entry& entry = m_rows[key];
  GroupRow& row = entry.row;
  const uint32_t date = record.date();
  const bool first = row.events + row.errors == 0;
  if (first) row.label = key.text;
  if (first || date < row.first) row.first = date;
  if (first || date > row.last) row.last = date;
  if (record.isError) {
    ++row.errors;
  } else {
    ++row.events;
    row.total += record.log.value;
  }
  // Files come one after another, or interleaved when merged: count each once.
  if (entry.lastPath != file.path && entry.paths.insert(file.path).second) ++row.files;
  entry.lastPath = file.path;
}

std::vector<GroupRow> GroupTotals::Rows() const {
  std::vector<GroupRow> rows;
  rows.reserve(m_rows.size());
  for (const auto& [key, entry] : m_rows) rows.push_back(entry.row);
  return rows;
}

void SessionList::Add(const LogFile& file, const Record& record) {
  const std::string stem = file.identity.named ? file.identity.Stem() : file.path;
  if (record.isError) {
    auto found = m_byStem.find(stem);
    if (found == m_byStem.end()) return;
    Stem& s = found->second;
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
    while (it != s.sessions.begin()) {
      --it;
      Session& session = m_sessions[*it];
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
    session.version = file.KnownFormat() ? VersionText(file.header.appVersion) : "?";
    session.start = r.date;
    session.lastDate = r.date;
    Stem& s = m_byStem[stem];
    if (!s.sessions.empty() && m_sessions[s.sessions.back()].start > r.date) s.sorted = false;
    s.sessions.push_back(m_sessions.size());
    m_current[file.path] = m_sessions.size();
    m_sessions.push_back(std::move(session));
    return;
  }
  if (r.id == kSessionEndId) {
    // The end record carries its session's start date.
    auto found = m_byStem.find(stem);
    if (found != m_byStem.end()) {
      const std::vector<size_t>& list = found->second.sessions;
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
    session.version = file.KnownFormat() ? VersionText(file.header.appVersion) : "?";
    session.start = r.date;
    session.lastDate = r.date;
    session.ended = true;
    session.lengthSeconds = SpanSeconds(r.usage);
    Stem& s = m_byStem[stem];
    s.sorted = false;
    s.sessions.push_back(m_sessions.size());
    m_sessions.push_back(std::move(session));
    return;
  }
  auto current = m_current.find(file.path);
  if (current == m_current.end()) return;  // records before any start
  Session& session = m_sessions[current->second];
  ++session.events;
  session.lastDate = std::max(session.lastDate, r.date);
}

std::vector<Session> SessionList::Sessions() const {
  std::vector<Session> sessions = m_sessions;
  std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
    if (a.identity.Label() != b.identity.Label()) return a.identity.Label() < b.identity.Label();
    return a.start < b.start;
  });
  return sessions;
}

}  // namespace etabul::dump
