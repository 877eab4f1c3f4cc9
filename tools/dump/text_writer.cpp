// Human-readable output: the default (every record), --summary (per id) and
// --verify (one line per file).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "dump_format.h"
#include "writers.h"

namespace etabul::dump {

namespace {

std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Escaped, and cut after kTextPreviewBytes at a character boundary.
std::string Preview(std::string_view text) {
  if (text.size() <= kTextPreviewBytes) return EscapeForTerminal(text);
  size_t cut = kTextPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return EscapeForTerminal(text.substr(0, cut)) + " ... [" + std::to_string(text.size() - cut) +
         " more bytes]";
}

std::string RecordsWord(size_t n) { return n == 1 ? "1 record" : std::to_string(n) + " records"; }

// The id column of the summary: snapshot values by name, the session's own
// records by what they are.
std::string IdText(int32_t id, const std::string& name) {
  if (id == kSnapshotValueId) return std::to_string(id) + " " + name;
  const char* label = ReservedIdLabel(id);
  return *label ? std::to_string(id) + " (" + label + ")" : std::to_string(id);
}

void PrintProblems(std::ostream& out, const LogFile& file, const char* indent) {
  for (const Problem& p : file.problems) {
    out << indent << "DAMAGED at byte " << p.offset << ": " << p.message << "\n";
  }
  if (file.strayBytes > 0) {
    out << indent << file.strayBytes
        << " stray bytes after the records (left by an interrupted write; not content)\n";
  }
}

class TextWriter : public Writer {
 public:
  explicit TextWriter(std::ostream& out) : m_out(out) {}

  bool File(const LogFile& file) override {
    m_out << "== " << file.path << "\n";
    if (file.headerRead && file.header.version == kFormatVersion) PrintHeader(file);
    PrintProblems(m_out, file, "   ");
    if (!file.logs.empty()) PrintLogRecords(file);
    if (!file.errors.empty()) PrintErrorRecords(file);
    m_out << "\n";
    return true;
  }

  bool Finish(const Totals& totals) override {
    m_out << TotalsLine(totals) << "\n";
    return true;
  }

 private:
  void PrintHeader(const LogFile& file) {
    const FileHeader& h = file.header;
    m_out << "   " << KindText(file) << " file, " << RecordsWord(file.RecordCount()) << ", "
          << (file.Verified() ? "verified" : "DAMAGED");
    if (file.crcChecked) m_out << Printf(" (CRC-32 %08X, %u record bytes)", h.crc, h.recordBytes);
    m_out << "\n";

    const NameParts name = ParseFileName(BaseName(file.path));
    if (name.matched) {
      m_out << "   identity     number " << (name.number.empty() ? "(none)" : name.number)
            << ", code " << (name.code.empty() ? "(none)" : name.code);
      if (!name.week.empty())
        m_out << ", week " << name.week.substr(4) << " of " << name.week.substr(0, 4);
      m_out << " (from the file name)\n";
    }
    m_out << "   digests      number " << Hex(h.idNumberDigest, 16) << ", code "
          << Hex(h.idCodeDigest, 16) << "\n";
    m_out << "   application  " << GuidText(h.application) << ", version "
          << VersionText(h.appVersion) << "\n";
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
      if (value.empty()) continue;
      list += (list.empty() ? "" : ", ") + std::string(key) + " " + value;
    }
    m_out << "   host values  " << (list.empty() ? "all 0" : list + " (others 0)") << "\n";
  }

  void PrintLogRecords(const LogFile& file) {
    static const char kRow[] = "   %-19s %9s %6s %5s %5s %10s %6s  %s";
    m_out << Printf(kRow, "date", "id", "usage", "load", "save", "value", "key", "text") << "\n";
    for (const LogRecord& r : file.logs) {
      std::string text = Preview(r.text);
      if (text.empty() && (r.id == kSessionStartId || r.id == kSessionEndId)) {
        text = std::string("(") + ReservedIdLabel(r.id) + ")";
      }
      const std::string line =
          Printf(kRow, IsoDate(r.date).c_str(), std::to_string(r.id).c_str(),
                 SpanText(r.usage).c_str(), SpanText(r.load).c_str(), SpanText(r.save).c_str(),
                 std::to_string(r.value).c_str(), std::to_string(r.contextKey).c_str(), "");
      if (text.empty()) {
        m_out << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
      } else {
        m_out << line << text << "\n";
      }
    }
  }

  void PrintErrorRecords(const LogFile& file) {
    for (const ErrorRecord& r : file.errors) {
      m_out << "   " << IsoDate(r.date) << "  error id " << r.id << ", kind " << unsigned(r.kind)
            << "\n";
      const std::string_view texts[3] = {r.text1, r.text2, r.text3};
      for (int i = 0; i < 3; ++i) {
        m_out << "      text" << (i + 1) << "  "
              << (texts[i].empty() ? std::string("(empty)") : Preview(texts[i])) << "\n";
      }
      m_out << "      data   " << r.data.size() << (r.data.size() == 1 ? " byte" : " bytes");
      if (!r.data.empty()) {
        m_out << ": " << Hex(r.data.substr(0, kDataPreviewBytes), " ");
        if (r.data.size() > kDataPreviewBytes) m_out << " ...";
      }
      m_out << "\n";
    }
  }

  std::ostream& m_out;
};

class SummaryWriter : public Writer {
 public:
  explicit SummaryWriter(std::ostream& out) : m_out(out) {}

  bool File(const LogFile& file) override {
    m_out << "== " << file.path << "\n   ";
    if (file.headerRead && file.header.version == kFormatVersion) {
      m_out << KindText(file) << ", " << RecordsWord(file.RecordCount()) << ", ";
    }
    m_out << (file.Verified() ? "verified" : "DAMAGED") << "\n";
    PrintProblems(m_out, file, "   ");

    // One row per id; snapshot values one row per name, since each name is
    // a value of its own.
    struct Row {
      uint64_t records = 0;
      uint64_t total = 0;
      uint32_t first = 0;
      uint32_t last = 0;
    };
    // Rows in the order their id first appears in the file.
    std::map<std::pair<int32_t, std::string>, size_t> index;
    std::vector<std::pair<std::string, Row>> rows;
    const auto add = [&](int32_t id, std::string name, uint32_t value, uint32_t date) {
      auto key = std::make_pair(id, std::move(name));
      auto found = index.find(key);
      if (found == index.end()) {
        found = index.emplace(key, rows.size()).first;
        rows.emplace_back(IdText(id, key.second), Row());
      }
      Row& row = rows[found->second].second;
      if (row.records == 0 || date < row.first) row.first = date;
      if (row.records == 0 || date > row.last) row.last = date;
      ++row.records;
      row.total += value;
    };
    for (const LogRecord& r : file.logs) {
      add(r.id, r.id == kSnapshotValueId ? EscapeForTerminal(r.text) : std::string(), r.value,
          r.date);
    }
    for (const ErrorRecord& r : file.errors) add(r.id, std::string(), 0, r.date);
    if (rows.empty()) {
      m_out << "\n";
      return true;
    }

    int width = 2;
    for (const auto& row : rows) width = std::max(width, static_cast<int>(row.first.size()));
    const bool values = !file.HoldsErrorRecords();
    m_out << Printf("   %-*s  %7s %12s  %-19s  %s\n", width, "id", "records", "total", "first",
                    "last");
    for (const auto& [label, row] : rows) {
      m_out << Printf("   %-*s  %7llu %12s  %s  %s\n", width, label.c_str(),
                      static_cast<unsigned long long>(row.records),
                      values ? std::to_string(row.total).c_str() : "-", IsoDate(row.first).c_str(),
                      IsoDate(row.last).c_str());
    }
    m_out << "\n";
    return true;
  }

  bool Finish(const Totals& totals) override {
    m_out << TotalsLine(totals) << "\n";
    return true;
  }

 private:
  std::ostream& m_out;
};

class VerifyWriter : public Writer {
 public:
  explicit VerifyWriter(std::ostream& out) : m_out(out) {}

  bool File(const LogFile& file) override {
    m_out << (file.Verified() ? "ok       " : "DAMAGED  ") << file.path;
    if (file.Verified()) {
      m_out << "  (" << KindText(file) << ", " << RecordsWord(file.RecordCount());
      if (file.strayBytes > 0) m_out << ", " << file.strayBytes << " stray bytes after the records";
      m_out << ")";
    } else {
      const Problem& p = file.problems.front();
      m_out << ": at byte " << p.offset << ": " << p.message;
      if (file.problems.size() > 1) m_out << " (and " << file.problems.size() - 1 << " more)";
    }
    m_out << "\n";
    return true;
  }

 private:
  std::ostream& m_out;
};

}  // namespace

std::string Verdict(const LogFile& file) {
  if (file.Verified()) return "verified";
  const Problem& p = file.problems.front();
  return "DAMAGED at byte " + std::to_string(p.offset) + ": " + p.message;
}

std::string TotalsLine(const Totals& totals) {
  std::string line = totals.files == 1 ? "1 file, " : std::to_string(totals.files) + " files, ";
  line += RecordsWord(totals.records) + ": ";
  if (totals.damaged == 0) return line + "all verified";
  return line + std::to_string(totals.damaged) + " damaged";
}

std::unique_ptr<Writer> MakeTextWriter(std::ostream& out) {
  return std::make_unique<TextWriter>(out);
}
std::unique_ptr<Writer> MakeSummaryWriter(std::ostream& out) {
  return std::make_unique<SummaryWriter>(out);
}
std::unique_ptr<Writer> MakeVerifyWriter(std::ostream& out) {
  return std::make_unique<VerifyWriter>(out);
}

}  // namespace etabul::dump
