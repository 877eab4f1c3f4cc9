// Human-readable output: the default (every record, per file or merged in
// date order), --summary (per file and id, or totals grouped across files),
// --verify (one line per file) and --sessions (one line per session). Every
// path and text is escaped for the terminal.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "dump_format.h"
#include "output_buffer.h"
#include "writers.h"

namespace etabul::dump {

namespace {

// Turns checked log files and their records into aligned text, with a writer class for each output
// style behind the common Writer interface. Control runs from Begin through Take to End for a file
// and closes with Finish, which prints what was gathered and flushes. The free helpers at the top
// build rows and problem lines in the writer's OutputBuffer, so the classes differ mainly in what
// they keep between calls: a heading flag, rows per id, group totals or a session list. Column
// widths are written twice, in a heading and in its row code, and must be changed together.
std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // vsnprintf bounds the result to 511 bytes plus the terminator; a longer result is cut without
  // an error.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Escaped, and cut after kTextPreviewBytes at a character boundary.
void AppendPreview(std::string& out, std::string_view text) {
  // A text of exactly the limit is still shown whole. Beyond this test text[kTextPreviewBytes]
  // exists, which the loop below relies on when it reads the first byte to be dropped.
  if (text.size() <= kTextPreviewBytes) {
    AppendForTerminal(out, text);
    return;
  }
  // The cut moves back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx), so no
  // character is split. With a three-byte character starting at byte 1023, text[1024] is a
  // continuation byte, the cut becomes 1023 and the character is dropped whole. A run made up of
  // continuation bytes ends at cut 0, with nothing shown.
  size_t cut = kTextPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  AppendForTerminal(out, text.substr(0, cut));
  out += " ... [";
  // Counts bytes of the raw text, before escaping, including those the loop gave back.
  AppendNumber(out, static_cast<uint64_t>(text.size() - cut));
  out += " more bytes]";
}

std::string RecordsWord(uint64_t n) { return n == 1 ? "1 record" : std::to_string(n) + " records"; }

// The id column of the summary: snapshot values by name, the session's own
// records by what they are.
std::string IdText(int32_t id, const std::string& name) {
  // The name is printed as it comes, so the caller must have escaped it. For other ids it is
  // ignored.
  if (id == kSnapshotValueId) return std::to_string(id) + " " + name;
  const char* label = ReservedIdLabel(id);
  // An id without a reserved label yields an empty string, not null, and is shown as the bare
  // number.
  return *label ? std::to_string(id) + " (" + label + ")" : std::to_string(id);
}

// Prints nothing for a file without any of these conditions, so callers may call it
// unconditionally. The conditions are independent: one file can get several lines. The indent goes
// before each of them.
void PrintProblems(OutputBuffer& out, const LogFile& file, const char* indent) {
  if (file.empty) out << indent << Verdict(file) << "\n";
  if (file.unlocked) {
    out << indent << "read without the writer's lock (it was held longer than "
        << static_cast<uint64_t>(kLockWaitMs / 1000) << " s)\n";
  }
  for (const Problem& p : file.problems) {
    out << indent << "DAMAGED at byte " << p.offset << ": ";
    AppendForTerminal(out.text(), p.message);
    out << "\n";
  }
  if (file.strayBytes > 0) {
    out << indent << file.strayBytes
        << " stray bytes after the records (left by an interrupted write; not content)\n";
  }
}

// One log record's row: date, id, spans, value, key, text.
void AppendLogRow(std::string& out, const LogRecord& r) {
  char date[20];
  IsoDateTo(r.date, date);
  char span[8];
  char number[16];
  out.append(date, 19);
  out += ' ';
  int n = std::snprintf(number, sizeof number, "%d", r.id);
  AppendRight(out, std::string_view(number, static_cast<size_t>(n)), 9);
  out += ' ';
  // The span buffer is reused for three columns. That works because SpanTextTo fills it while the
  // view's arguments are evaluated, and AppendRight has copied the characters out before the next
  // call overwrites them.
  AppendRight(out, std::string_view(span, SpanTextTo(r.usage, span)), 6);
  out += ' ';
  AppendRight(out, std::string_view(span, SpanTextTo(r.load, span)), 5);
  out += ' ';
  AppendRight(out, std::string_view(span, SpanTextTo(r.save, span)), 5);
  out += ' ';
  // A 32-bit value has at most 10 digits, so it fits both the column and the 16-byte buffer, and n
  // is the true length of the text.
  n = std::snprintf(number, sizeof number, "%u", r.value);
  AppendRight(out, std::string_view(number, static_cast<size_t>(n)), 10);
  out += ' ';
  n = std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(r.contextKey));
  AppendRight(out, std::string_view(number, static_cast<size_t>(n)), 6);
  if (!r.text.empty()) {
    out += "  ";
    // A text of its own wins; only a session start or end record without text gets its label in
    // parentheses instead.
    AppendPreview(out, r.text);
  } else if (r.id == kSessionStartId || r.id == kSessionEndId) {
    out += "  (";
    out += ReservedIdLabel(r.id);
    out += ')';
  }
  out += '\n';
}

// Writes five lines: date with id and kind, three texts, and the data. The first line gets no
// indent here because the caller has already written it; the following lines add it themselves.
void AppendErrorRecord(std::string& out, const ErrorRecord& r, const char* indent) {
  char date[20];
  IsoDateTo(r.date, date);
  out.append(date, 19);
  out += "  error id ";
  AppendNumber(out, static_cast<uint64_t>(r.id));
  out += ", kind ";
  AppendNumber(out, static_cast<uint64_t>(r.kind));
  out += '\n';
  const std::string_view texts[3] = {r.text1, r.text2, r.text3};
  for (int i = 0; i < 3; ++i) {
    out += indent;
    out += "   text";
    out += static_cast<char>('1' + i);
    out += "  ";
    if (texts[i].empty()) {
      out += "(empty)";
    } else {
      AppendPreview(out, texts[i]);
    }
    out += '\n';
  }
  out += indent;
  out += "   data   ";
  // The size is that of the whole data, even when the hex bytes after it stop at kDataPreviewBytes
  // and end in " ...".
  AppendNumber(out, static_cast<uint64_t>(r.data.size()));
  out += r.data.size() == 1 ? " byte" : " bytes";
  if (!r.data.empty()) {
    out += ": ";
    out += Hex(r.data.substr(0, kDataPreviewBytes), " ");
    if (r.data.size() > kDataPreviewBytes) out += " ...";
  }
  out += '\n';
}

// Built on the first call and kept for the rest of the run, since the same heading is needed for
// many files.
const std::string& LogColumns() {
  static const std::string columns = Printf("   %-19s %9s %6s %5s %5s %10s %6s  %s\n", "date", "id",
                                            "usage", "load", "save", "value", "key", "text");
  return columns;
}

// Has two layouts chosen by m_merged at construction. Unmerged, each file gets a header block, its
// records and a blank line; merged, the records share one table and name their file by its
// identity label.
class TextWriter : public Writer {
 public:
  TextWriter(std::ostream& out, bool merged) : m_out(out), m_merged(merged) {}

  bool Begin(const LogFile& file) override {
    // Makes the next row that needs a heading print it again. The heading is written in Take, not
    // here, so a file without records, or with error records only, gets none in the unmerged
    // layout.
    m_columns = false;
    if (m_merged) {
      // Only what is wrong with a file; its records come in date order.
      if (!file.Verified() || file.empty || file.unlocked) {
        // Stray bytes alone do not bring a file up here in a merged run; they are reported only
        // next to one of the tested conditions.
        m_out << "== " << ShownPath(file.path) << "\n";
        PrintProblems(m_out, file, "   ");
      }
      return true;
    }
    m_out << "== " << ShownPath(file.path) << "\n";
    if (file.KnownFormat()) PrintHeader(file);
    PrintProblems(m_out, file, "   ");
    return true;
  }

  bool Take(const LogFile& file, const Record& record) override {
    std::string& out = m_out.text();
    if (m_merged) {
      if (!m_columns) {
        // Spaced by hand to the widths in AppendMerged: 19, 12, 10, 9 and 10, then two spaces
        // before the text.
        m_out << "date                identity     kind              id      value  text\n";
        m_columns = true;
      }
      AppendMerged(out, file, record);
    } else if (record.isError) {
      out += "   ";
      AppendErrorRecord(out, record.error, "   ");
    } else {
      if (!m_columns) {
        out += LogColumns();
        m_columns = true;
      }
      out += "   ";
      AppendLogRow(out, record.log);
    }
    m_out.Done();
    return true;
  }

  bool End(const LogFile&) override {
    if (!m_merged) m_out << "\n";
    m_out.Done();
    return true;
  }

  bool Flush() override { return m_out.Flush(); }

  bool Finish(const Totals& totals) override {
    if (m_merged) m_out << "\n";
    m_out << TotalsLine(totals) << "\n";
    return m_out.Flush();
  }

 private:
  // Fits log and error records into the same columns. An error record has no value, so it shows
  // "-" there, and only its first two texts appear; the third text and the data are left to the
  // unmerged layout.
  void AppendMerged(std::string& out, const LogFile& file, const Record& record) {
    char date[20];
    IsoDateTo(record.date(), date);
    out.append(date, 19);
    out += ' ';
    std::string label = EscapeForTerminal(file.identity.Label());
    AppendLeft(out, label, 12);
    out += ' ';
    AppendLeft(out, KindName(file.identity.kind), 10);
    out += ' ';
    char number[16];
    const int n = std::snprintf(number, sizeof number, "%d", record.id());
    AppendRight(out, std::string_view(number, static_cast<size_t>(n)), 9);
    out += ' ';
    if (record.isError) {
      AppendRight(out, "-", 10);
      out += "  ";
      AppendPreview(out, record.error.text1);
      if (!record.error.text2.empty()) {
        out += " | ";
        AppendPreview(out, record.error.text2);
      }
    } else {
      const LogRecord& r = record.log;
      const int v = std::snprintf(number, sizeof number, "%u", r.value);
      AppendRight(out, std::string_view(number, static_cast<size_t>(v)), 10);
      out += "  ";
      if (!r.text.empty()) {
        AppendPreview(out, r.text);
      } else if (r.id == kSessionStartId || r.id == kSessionEndId) {
        out += '(';
        out += ReservedIdLabel(r.id);
        out += ')';
      }
    }
    out += '\n';
  }

  void PrintHeader(const LogFile& file) {
    const FileHeader& h = file.header;
    m_out << "   " << KindText(file) << " file, " << RecordsWord(file.RecordCount()) << ", "
          << (file.Verified() ? "verified" : "DAMAGED");
    // The checksum appears only when it was actually compared, which crcChecked tells.
    if (file.crcChecked) m_out << Printf(" (CRC-32 %08X, %u record bytes)", h.crc, h.recordBytes);
    m_out << "\n";

    const FileIdentity& id = file.identity;
    if (id.named) {
      m_out << "   identity     number "
            << (id.number.empty() ? std::string("(none)") : EscapeForTerminal(id.number))
            << ", code " << (id.code.empty() ? std::string("(none)") : EscapeForTerminal(id.code));
      // The week is one string with the year in its first four characters: "202417" prints as
      // "week 17 of 2024". A non-empty week must have at least four characters, because substr
      // throws when its start lies past the end.
      if (!id.week.empty())
        m_out << ", week " << id.week.substr(4) << " of " << id.week.substr(0, 4);
      m_out << " (from the file name)\n";
    }
    m_out << "   digests      number " << Hex(h.idNumberDigest, 16) << ", code "
          << Hex(h.idCodeDigest, 16) << "\n";
    m_out << "   application  " << GuidText(h.application) << ", version "
          << VersionText(h.appVersion) << "\n";
    // The header holds the application id and version twice. The second copy is printed only when
    // either part differs, so the usual file stays one line shorter.
    if (std::memcmp(h.application, h.application2, 16) != 0 ||
        std::memcmp(h.appVersion, h.appVersion2, sizeof h.appVersion) != 0) {
      m_out << "   second copy  " << GuidText(h.application2) << ", version "
            << VersionText(h.appVersion2) << " (differs from the first)\n";
    }
    m_out << "   database     " << Hex(h.databaseId, 16) << "\n";
    // Host values: the non-zero ones (most hosts use few).
    const std::pair<const char*, std::string> values[] = {
        {"info1", h.info1 ? std::to_string(h.info1) : ""},
        {"info2", h.info2 ? std::to_string(h.info2) : ""},
        {"info3", h.info3 ? std::to_string(h.info3) : ""},
        {"info4", h.info4 ? std::to_string(h.info4) : ""},
        {"info5", h.info5 ? std::to_string(h.info5) : ""},
        {"info6", h.info6 ? std::to_string(h.info6) : ""},
        {"info7", h.info7 ? IsoDate(h.info7) : ""},
        {"info8", h.info8 ? std::to_string(h.info8) : ""},
        {"info9", h.info9 ? std::to_string(h.info9) : ""},
        {"info10", h.info10 ? std::to_string(h.info10) : ""},
    };
    std::string list;
    for (const auto& [key, value] : values) {
      // Zero values were turned into empty strings above and drop out here. With info2 = 5 and
      // info9 = 12 alone set, the line reads "info2 5, info9 12 (others 0)".
      if (value.empty()) continue;
      list += (list.empty() ? "" : ", ") + std::string(key) + " " + value;
    }
    m_out << "   host values  " << (list.empty() ? "all 0" : list + " (others 0)") << "\n";
  }

  OutputBuffer m_out;
  bool m_merged;
  bool m_columns = false;
};

// Works in two passes, since the key widths depend on the longest entry: the first measures
// headings and rows, the second prints. The id is the last entry of names and widths but is not
// among row.keys, so a row must not have more keys than KeyNames gives.
void PrintGroupRows(OutputBuffer& out, const GroupTotals& groups) {
  const std::vector<GroupRow> rows = groups.Rows();
  std::vector<std::string> names = groups.KeyNames();
  names.push_back("id");
  std::vector<int> widths;
  for (const std::string& name : names) widths.push_back(static_cast<int>(name.size()));
  for (const GroupRow& row : rows) {
    for (size_t i = 0; i < row.keys.size(); ++i) {
      widths[i] = std::max(widths[i], static_cast<int>(row.keys[i].size()));
    }
    widths.back() = std::max(widths.back(), static_cast<int>(row.id.size()));
  }
  std::string line = "  ";
  for (size_t i = 0; i < names.size(); ++i) line += Printf(" %-*s", widths[i], names[i].c_str());
  out << line
      << Printf("  %5s %9s %12s  %-19s  %s\n", "files", "records", "total", "first", "last");
  for (const GroupRow& row : rows) {
    line = "  ";
    for (size_t i = 0; i < row.keys.size(); ++i) {
      line += Printf(" %-*s", widths[i], row.keys[i].c_str());
    }
    line += Printf(" %-*s", widths.back(), row.id.c_str());
    // The c_str() pointers belong to temporary strings, which live until the end of this whole
    // statement and so outlast the Printf call that reads them.
    out << line
        << Printf("  %5llu %9llu %12s  %s  %s\n", static_cast<unsigned long long>(row.files),
                  static_cast<unsigned long long>(row.records),
                  row.hasTotal ? std::to_string(row.total).c_str() : "-",
                  IsoDate(row.first).c_str(), IsoDate(row.last).c_str());
  }
  // Rows() can return fewer rows than were counted; the reader is then told how many are left out.
  if (rows.size() < groups.RowCount()) {
    out << Printf("   (%zu of %zu rows)\n", rows.size(), groups.RowCount());
  }
}

// Whether m_groups is set decides the mode in every method. Without it, rows are gathered per file
// and printed by End; with it, Take only feeds the group totals, End does nothing and Finish
// prints one table for the run.
class SummaryWriter : public Writer {
 public:
  SummaryWriter(std::ostream& out, const Grouping* grouping) : m_out(out) {
    if (grouping != nullptr) m_groups = std::make_unique<GroupTotals>(*grouping);
  }

  bool Begin(const LogFile& file) override {
    // Both must be cleared together, because m_index holds positions in m_rows.
    m_index.clear();
    m_rows.clear();
    if (m_groups) {
      // Totals only; a file is named when something is wrong with it.
      if (!file.Verified() || file.empty || file.unlocked) {
        m_out << "== " << ShownPath(file.path) << "\n";
        PrintProblems(m_out, file, "   ");
      }
      return true;
    }
    m_out << "== " << ShownPath(file.path) << "\n   ";
    if (file.KnownFormat())
      m_out << KindText(file) << ", " << RecordsWord(file.RecordCount()) << ", ";
    m_out << (file.empty ? "empty" : file.Verified() ? "verified" : "DAMAGED") << "\n";
    PrintProblems(m_out, file, "   ");
    return true;
  }

  bool Take(const LogFile& file, const Record& record) override {
    if (m_groups) {
      m_groups->Add(file, record);
      return true;
    }
    if (record.isError) {
      Add(record.error.id, std::string(), 0, record.error.date);
    } else {
      const LogRecord& r = record.log;
      // The name is part of the row's key only for snapshot values; other ids pass an empty one,
      // so all their records share a row whatever their texts are.
      Add(r.id, r.id == kSnapshotValueId ? EscapeForTerminal(r.text) : std::string(), r.value,
          r.date);
    }
    return true;
  }

  bool End(const LogFile& file) override {
    if (m_groups) return true;
    if (m_rows.empty()) {
      m_out << "\n";
      return true;
    }
    int width = 2;
    for (const auto& row : m_rows) width = std::max(width, static_cast<int>(row.first.size()));
    // Error records carry no value and were added as 0, so their total is shown as "-" rather than
    // as a misleading 0.
    const bool values = !file.HoldsErrorRecords();
    m_out << Printf("   %-*s  %7s %12s  %-19s  %s\n", width, "id", "records", "total", "first",
                    "last");
    for (const auto& [label, row] : m_rows) {
      m_out << Printf("   %-*s  %7llu %12s  %s  %s\n", width, label.c_str(),
                      static_cast<unsigned long long>(row.records),
                      values ? std::to_string(row.total).c_str() : "-", IsoDate(row.first).c_str(),
                      IsoDate(row.last).c_str());
    }
    m_out << "\n";
    m_out.Done();
    return true;
  }

  bool Finish(const Totals& totals) override {
    if (m_groups) {
      std::string by;
      for (const std::string& name : m_groups->KeyNames()) by += name + ", ";
      m_out << "== totals by " << by << "id\n";
      PrintGroupRows(m_out, *m_groups);
      m_out << "\n";
    }
    m_out << TotalsLine(totals) << "\n";
    return m_out.Flush();
  }

 private:
  // One row per id; snapshot values one row per name, since each name is
  // a value of its own. Rows in the order their id first appears in the file.
  struct Row {
    uint64_t records = 0;
    uint64_t total = 0;
    uint32_t first = 0;
    uint32_t last = 0;
  };
  // Finds or creates the row for an id and name, then folds one record into it. Records may come
  // in any date order: dates 500, 300, 900 leave first at 300 and last at 900.
  void Add(int32_t id, std::string name, uint32_t value, uint32_t date) {
    auto key = std::make_pair(id, std::move(name));
    auto found = m_index.find(key);
    if (found == m_index.end()) {
      // m_rows.size() is taken before the row is appended and is therefore the new row's position.
      // The key is copied into the map, not moved, since the next line still reads its name.
      found = m_index.emplace(key, m_rows.size()).first;
      m_rows.emplace_back(IdText(id, key.second), Row());
    }
    Row& row = m_rows[found->second].second;
    // The test for the first record is needed because first starts at 0, and no unsigned date is
    // below that. The count may go up only after both comparisons.
    if (row.records == 0 || date < row.first) row.first = date;
    if (row.records == 0 || date > row.last) row.last = date;
    ++row.records;
    row.total += value;
  }

  OutputBuffer m_out;
  std::unique_ptr<GroupTotals> m_groups;
  std::map<std::pair<int32_t, std::string>, size_t> m_index;
  // Label and row in order of first appearance, an order the sorted map could not give.
  std::vector<std::pair<std::string, Row>> m_rows;
};

// Works from the file check alone: it declines records, keeps the inherited Take and End, and
// writes its line in Begin. Finish adds no totals line.
class VerifyWriter : public Writer {
 public:
  explicit VerifyWriter(std::ostream& out) : m_out(out) {}

  bool WantsRecords() const override { return false; }

  bool Begin(const LogFile& file) override {
    if (file.empty) {
      m_out << "empty    " << ShownPath(file.path) << ": " << Verdict(file) << "\n";
      return true;
    }
    m_out << (file.Verified() ? "ok       " : "DAMAGED  ") << ShownPath(file.path);
    if (file.Verified()) {
      m_out << "  (" << KindText(file) << ", " << RecordsWord(file.RecordCount());
      if (file.strayBytes > 0) m_out << ", " << file.strayBytes << " stray bytes after the records";
      if (file.unlocked) m_out << ", read without the writer's lock";
      m_out << ")";
    } else {
      // Relies on a file that is not verified having at least one problem; front() on an empty
      // list is undefined. Only the first is printed, with a count of the rest.
      const Problem& p = file.problems.front();
      m_out << ": at byte " << p.offset << ": ";
      AppendForTerminal(m_out.text(), p.message);
      if (file.problems.size() > 1)
        m_out << " (and " << uint64_t{file.problems.size() - 1} << " more)";
    }
    m_out << "\n";
    m_out.Done();
    return true;
  }

  bool Finish(const Totals&) override { return m_out.Flush(); }

 private:
  OutputBuffer m_out;
};

// Prints problems as files arrive but holds all sessions back until Finish, because a session's
// end and counts are known only after its records were seen.
class SessionsWriter : public Writer {
 public:
  explicit SessionsWriter(std::ostream& out) : m_out(out) {}

  bool Begin(const LogFile& file) override {
    if (!file.Verified() || file.empty) {
      m_out << "== " << ShownPath(file.path) << "\n";
      PrintProblems(m_out, file, "   ");
    }
    return true;
  }
  bool Take(const LogFile& file, const Record& record) override {
    m_sessions.Add(file, record);
    return true;
  }

  bool Finish(const Totals& totals) override {
    const std::vector<Session> sessions = m_sessions.Sessions();
    {
      std::string& out = m_out.text();
      // Each left-aligned width includes the gap that the rows write separately: 21 is the 19 of
      // the date plus two spaces, and 10, 13 and 16 are 9, 12 and 15 plus one.
      AppendLeft(out, "start", 21);
      AppendLeft(out, "length", 10);
      AppendLeft(out, "identity", 13);
      AppendLeft(out, "version", 16);
      AppendRight(out, "events", 7);
      out += ' ';
      AppendRight(out, "errors", 7);
      out += '\n';
    }
    for (const Session& s : sessions) {
      std::string& out = m_out.text();
      char date[20];
      IsoDateTo(s.start, date);
      out.append(date, 19);
      out += "  ";
      AppendLeft(out, s.ended ? LengthText(s.lengthSeconds) : "(no end)", 9);
      out += ' ';
      AppendLeft(out, EscapeForTerminal(s.identity.Label()), 12);
      out += ' ';
      AppendLeft(out, s.version, 15);
      out += ' ';
      AppendRight(out, std::to_string(s.events), 7);
      out += ' ';
      AppendRight(out, std::to_string(s.errors), 7);
      if (!s.ended) out += "  (no end record: still running, or ended without one)";
      out += '\n';
      m_out.Done();
    }
    m_out << "\n"
          << (sessions.size() == 1 ? std::string("1 session")
                                   : std::to_string(sessions.size()) + " sessions")
          << " in " << TotalsLine(totals) << "\n";
    return m_out.Flush();
  }

 private:
  // Below an hour it shows minutes and seconds, from there on hours and minutes with the odd
  // seconds dropped: 90 gives "1m30s", 3599 gives "59m59s", and 5025 gives "1h23m" (5025 / 60 =
  // 83, 83 % 60 = 23).
  static std::string LengthText(uint32_t seconds) {
    char text[32];
    if (seconds < 3600) {
      std::snprintf(text, sizeof text, "%um%02us", seconds / 60, seconds % 60);
    } else {
      std::snprintf(text, sizeof text, "%uh%02um", seconds / 3600, seconds / 60 % 60);
    }
    return text;
  }

  OutputBuffer m_out;
  SessionList m_sessions;
};

}  // namespace

// Log records go before error records, each group in its stored order. It does not ask
// WantsRecords and does not call Finish, which stays with the caller.
bool WriteLoadedFile(Writer& writer, const LoadedLogFile& file) {
  bool ok = writer.Begin(file);
  Record record;
  record.isError = false;
  for (const LogRecord& r : file.logs) {
    record.log = r;
    // Take stands left of && so that it runs even after an earlier failure; swapped, the first
    // failure would skip the remaining records. The same order below makes sure End is called.
    ok = writer.Take(file, record) && ok;
  }
  record.isError = true;
  for (const ErrorRecord& r : file.errors) {
    record.error = r;
    ok = writer.Take(file, record) && ok;
  }
  return writer.End(file) && ok;
}

std::string Verdict(const LogFile& file) {
  // Tested before Verified(), so an empty file is called empty whatever its check says.
  if (file.empty) return "empty (started afresh by the next write)";
  if (file.Verified()) return "verified";
  const Problem& p = file.problems.front();
  return "DAMAGED at byte " + std::to_string(p.offset) + ": " + EscapeForTerminal(p.message);
}

std::string TotalsLine(const Totals& totals) {
  std::string line = totals.files == 1 ? "1 file, " : std::to_string(totals.files) + " files, ";
  line += RecordsWord(totals.records);
  // The shown count appears only when the filter held something back. Three files with 42 records,
  // 10 shown, one damaged, one empty and a failure give "3 files, 42 records (10 shown): 1
  // damaged, NOT all read, 1 empty".
  if (totals.shown != totals.records) line += " (" + std::to_string(totals.shown) + " shown)";
  line += ": ";
  if (totals.damaged > 0) {
    line += std::to_string(totals.damaged) + " damaged";
    if (totals.failed) line += ", NOT all read";
  } else if (totals.failed) {
    line += "NOT all read";
  } else {
    line += "all verified";
  }
  if (totals.empty > 0) line += ", " + std::to_string(totals.empty) + " empty";
  return line;
}

std::string ShownPath(const std::string& path) {
#if defined(_WIN32)
  // Backslashes separate the folders here: shown as they are, each name
  // between them escaped.
  std::string shown;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    // For the last part end is npos; the count is then far too large and substr stops at the end
    // of the path. After a trailing backslash start equals the path's length, which substr accepts
    // and answers with an empty string.
    shown += EscapeForTerminal(path.substr(start, end - start));
    if (end == std::string::npos) return shown;
    shown += '\\';
    start = end + 1;
  }
#else
  return EscapeForTerminal(path);
#endif
}

// The writer classes are local to this source, so these functions are the way for other code to
// get one, seen only as a Writer.
std::unique_ptr<Writer> MakeTextWriter(std::ostream& out, bool merged) {
  return std::make_unique<TextWriter>(out, merged);
}
std::unique_ptr<Writer> MakeSummaryWriter(std::ostream& out, const Grouping* groups) {
  return std::make_unique<SummaryWriter>(out, groups);
}
std::unique_ptr<Writer> MakeVerifyWriter(std::ostream& out) {
  return std::make_unique<VerifyWriter>(out);
}
std::unique_ptr<Writer> MakeSessionsWriter(std::ostream& out) {
  return std::make_unique<SessionsWriter>(out);
}

}  // namespace etabul::dump
