// JSON Lines: one object per file, then one per record of that file. Field
// names are stable; a script can rely on them. Every record names its file,
// the file's identity, application version and kind, so that no join is
// needed.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "dump_format.h"
#include "output_buffer.h"
#include "writers.h"

namespace etabul::dump {

namespace {

// Appends one JSON object, field by field, to a text.
class Object {
 public:
  // Keeps a reference, so the text must outlive the object. Fields go after whatever the text
  // already holds.
  explicit Object(std::string& out) : m_out(out) {}
  // The first key brings the opening brace, later ones a comma. The key is appended unescaped, so
  // it must not contain a quote, a backslash or a control character.
  Object& Key(const char* key) {
    m_out += m_first ? '{' : ',';
    m_first = false;
    m_out += '"';
    m_out += key;
    m_out += "\":";
    return *this;
  }
  // The value is appended as it stands, so it must already be valid JSON: a literal such as true,
  // or an object made by ObjectText.
  Object& Raw(const char* key, std::string_view json) {
    Key(key);
    m_out.append(json.data(), json.size());
    return *this;
  }
  Object& Str(const char* key, std::string_view value) {
    Key(key);
    AppendJsonString(m_out, value);
    return *this;
  }
  Object& Num(const char* key, long long value) {
    Key(key);
    AppendNumber(m_out, static_cast<int64_t>(value));
    return *this;
  }
  Object& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  Object& Null(const char* key) { return Raw(key, "null"); }
  // A text as a JSON string; when it is not UTF-8 (a text cut inside a
  // character), the raw bytes too, as key_hex.
  Object& Text(const char* key, std::string_view text) {
    Str(key, text);
    // The second key is put together by hand because it is joined from two parts: "text1" gives
    // "text1_hex". The comma can be fixed because Str has just written a field.
    if (!IsValidUtf8(text)) {
      m_out += ",\"";
      m_out += key;
      m_out += "_hex\":\"";
      m_out += Hex(text);
      m_out += '"';
    }
    return *this;
  }
  // Without a field no opening brace was written yet, so an empty object gets both braces here.
  void Done() { m_out += m_first ? "{}" : "}"; }

 private:
  std::string& m_out;
  bool m_first = true;
};

// Builds an object in a text of its own, to be placed in another object through Raw. The callback
// adds fields and leaves the closing to this function.
std::string ObjectText(const std::function<void(Object&)>& fill) {
  std::string text;
  Object o(text);
  fill(o);
  o.Done();
  return text;
}

// "number" (a number when it is one) and "code" of an identity.
void IdentityFields(Object& o, const FileIdentity& id) {
  // Both keys are written in either case, as null when the name gave no identity, so a reader
  // finds the same keys in every line that has them.
  if (id.named) {
    char* end = nullptr;
    const long long number = std::strtoll(id.number.c_str(), &end, 10);
    // It is a number when strtoll consumed the whole text: "42" gives 42, while "42a" stops at the
    // a and stays a string. The test for empty is needed because an empty text also leaves end at
    // a zero byte.
    if (!id.number.empty() && *end == '\0') {
      o.Num("number", number);
    } else if (id.number.empty()) {
      o.Null("number");
    } else {
      o.Text("number", id.number);
    }
    o.Text("code", id.code);
  } else {
    o.Null("number").Null("code");
  }
}

// Writes a line for the file in Begin and a line for a record in Take. The fields they share are
// rendered once in Begin and kept under the address of the LogFile, so Begin, Take and End must
// get the same object, and several files may be in progress at once.
class JsonWriter : public Writer {
 public:
  explicit JsonWriter(std::ostream& out) : m_out(out) {}

  bool Begin(const LogFile& file) override {
    // What every record of the file repeats: its path, identity, version, kind.
    std::string& common = m_common[&file];
    common.clear();
    {
      // Done is not called on this object: the text stays without a closing brace, so that it can
      // be spliced into the middle of another object.
      Object o(common);
      o.Text("file", file.path);
      IdentityFields(o, file.identity);
      if (file.KnownFormat()) {
        o.Str("app_version", VersionText(file.header.appVersion));
      } else {
        o.Null("app_version");
      }
      o.Str("kind", KindName(file.identity.kind));
    }
    common.erase(0, 1);  // the opening brace: the records start with their type

    std::string& out = m_out.text();
    Object o(out);
    o.Str("type", "file");
    // The splice bypasses the object, so its comma is written by hand. The object already has its
    // first field, hence the next key again starts with a comma. Take splices in the same way.
    out += ',';
    out += common;
    o.Bool("verified", file.Verified());
    o.Bool("empty", file.empty);
    o.Bool("unlocked", file.unlocked);
    std::string problems = "[";
    for (const Problem& p : file.problems) {
      // A size over 1 means that an entry follows the bracket already. Without problems the result
      // is [].
      if (problems.size() > 1) problems += ',';
      problems += ObjectText([&p](Object& e) {
        e.Num("offset", static_cast<long long>(p.offset)).Str("message", p.message);
      });
    }
    o.Raw("problems", problems + "]");
    o.Num("size", static_cast<long long>(file.fileSize));
    o.Num("records", static_cast<long long>(file.RecordCount()));
    o.Num("stray_bytes", static_cast<long long>(file.strayBytes));
    o.Bool("header_read", file.headerRead);
    // The version is given even when it is an unknown one; the other header fields follow only for
    // a known format.
    if (file.headerRead) o.Num("version", file.header.version);
    if (file.KnownFormat()) {
      const FileHeader& h = file.header;
      o.Num("record_bytes", h.recordBytes).Num("crc", h.crc);
      // Null tells that no checksum was computed, as for a damaged file whose reading stopped
      // early; a zero would look like a result.
      if (file.crcChecked) {
        o.Num("crc_computed", file.computedCrc);
      } else {
        o.Null("crc_computed");
      }
      o.Num("errors_flag", h.errorsFlag)
          .Str("id_number_digest", Hex(h.idNumberDigest, 16))
          .Str("id_code_digest", Hex(h.idCodeDigest, 16))
          .Str("application", GuidText(h.application))
          .Str("app_version2", VersionText(h.appVersion2))
          .Str("application2", GuidText(h.application2))
          .Str("database_id", Hex(h.databaseId, 16))
          .Num("info1", h.info1)
          .Num("info2", h.info2)
          .Num("info3", h.info3)
          .Num("info4", h.info4)
          .Num("info5", h.info5)
          .Num("info6", h.info6)
          .Num("info7", h.info7);
      // A zero is no date here, so the derived field is null while info7 itself still shows the 0.
      if (h.info7 != 0) {
        o.Str("info7_date", IsoDate(h.info7));
      } else {
        o.Null("info7_date");
      }
      o.Num("info8", h.info8).Num("info9", h.info9).Num("info10", h.info10);
    }
    const FileIdentity& id = file.identity;
    if (id.named) {
      // Here the number stays the text from the name: "007" is kept as it is, while the number
      // field above turns it into 7.
      o.Raw("name", ObjectText([&id](Object& n) {
              n.Text("number", id.number)
                  .Text("code", id.code)
                  .Str("digest", id.digest)
                  .Str("week", id.week);
            }));
    } else {
      o.Null("name");
    }
    o.Done();
    out += '\n';
    m_out.Done();
    return true;
  }

  bool End(const LogFile& file) override {
    // Drops the shared text, so the map holds only files between Begin and End.
    m_common.erase(&file);
    return true;
  }

  bool Take(const LogFile& file, const Record& record) override {
    // Begin must have run for this file. Otherwise the lookup would create an empty text, and the
    // splice would leave two commas in a row.
    const std::string& common = m_common[&file];
    std::string& out = m_out.text();
    Object o(out);
    char date[20];
    if (record.isError) {
      const ErrorRecord& r = record.error;
      o.Str("type", "error");
      out += ',';
      out += common;
      IsoDateTo(r.date, date);
      // The date is passed with its length of 19, so no terminating zero is relied on. The raw
      // number goes beside it.
      o.Num("offset", static_cast<long long>(r.offset))
          .Str("date", std::string_view(date, 19))
          .Num("date_raw", r.date)
          .Num("id", r.id)
          .Num("error_kind", r.kind)
          .Text("text1", r.text1)
          .Text("text2", r.text2)
          .Text("text3", r.text3)
          .Num("data_size", static_cast<long long>(r.data.size()));
      // Hex digits need no escaping, so the string is written straight into the output.
      o.Key("data_hex");
      out += '"';
      out += Hex(r.data);
      out += '"';
    } else {
      const LogRecord& r = record.log;
      o.Str("type", "log");
      out += ',';
      out += common;
      IsoDateTo(r.date, date);
      char span[8];
      // One buffer serves all three spans. In a chained call C++17 evaluates the calls to the left
      // before the arguments to the right, so "usage" is already in the output when the text for
      // "load" overwrites the buffer.
      o.Num("offset", static_cast<long long>(r.offset))
          .Str("date", std::string_view(date, 19))
          .Num("date_raw", r.date)
          .Num("id", r.id)
          .Str("usage", std::string_view(span, SpanTextTo(r.usage, span)))
          .Str("load", std::string_view(span, SpanTextTo(r.load, span)))
          .Str("save", std::string_view(span, SpanTextTo(r.save, span)))
          .Num("usage_raw", r.usage)
          .Num("load_raw", r.load)
          .Num("save_raw", r.save)
          .Num("value", r.value)
          .Num("context_key", r.contextKey)
          .Text("text", r.text);
      // The search for = spares texts without one the parsing. When parsing yields no pairs, the
      // field is left out rather than written as an empty array.
      if (r.text.find('=') != std::string_view::npos) {
        const std::vector<Pair> pairs = DictionaryPairs(r.text);
        if (!pairs.empty()) {
          o.Key("pairs");
          // An array of key and value objects keeps the order of the pairs, and a repeated key
          // would survive too. The inner objects write to the same text as the outer one, so each
          // is closed before the next begins.
          out += '[';
          bool first = true;
          for (const Pair& pair : pairs) {
            if (!first) out += ',';
            first = false;
            Object p(out);
            p.Text("key", pair.first).Text("value", pair.second);
            p.Done();
          }
          out += ']';
        }
      }
    }
    o.Done();
    out += '\n';
    m_out.Done();
    return true;
  }

  bool Flush() override { return m_out.Flush(); }
  // The totals are not written in this output; the summary and sessions outputs end with them.
  bool Finish(const Totals&) override { return m_out.Flush(); }

 private:
  OutputBuffer m_out;
  // Per file being written: "file":...,"number":...,"code":...,"app_version":...,"kind":...
  std::map<const LogFile*, std::string> m_common;
};

// The run's totals, the last line of the summary and sessions outputs.
void AppendTotals(std::string& out, const Totals& t) {
  Object o(out);
  o.Str("type", "totals")
      .Num("files", static_cast<long long>(t.files))
      .Num("records", static_cast<long long>(t.records))
      .Num("shown", static_cast<long long>(t.shown))
      .Num("damaged", static_cast<long long>(t.damaged))
      .Num("empty", static_cast<long long>(t.empty))
      .Bool("verified", t.damaged == 0 && !t.failed)
      .Bool("failed", t.failed);
  o.Done();
  out += '\n';
}

void DateFields(Object& o, const char* key, const char* rawKey, uint32_t date) {
  char text[20];
  IsoDateTo(date, text);
  o.Str(key, std::string_view(text, 19)).Num(rawKey, date);
}

// Take only feeds the groups, and nothing is written until Finish, when the totals of each group
// are complete. Then come one line per group and the line of the run's totals.
class JsonSummaryWriter : public Writer {
 public:
  JsonSummaryWriter(std::ostream& out, const Grouping* groups)
      : m_out(out), m_groups(GroupingOf(groups)) {}

  bool Begin(const LogFile&) override { return true; }
  bool Take(const LogFile& file, const Record& record) override {
    m_groups.Add(file, record);
    return true;
  }
  bool Finish(const Totals& totals) override {
    const std::vector<std::string> names = m_groups.KeyNames();
    for (const GroupRow& row : m_groups.Rows()) {
      std::string& out = m_out.text();
      Object o(out);
      o.Str("type", "summary");
      // The names of the grouping keys serve as field names. Stopping at the shorter of the two
      // lists keeps both indexes in range.
      for (size_t i = 0; i < names.size() && i < row.keys.size(); ++i) {
        o.Text(names[i].c_str(), row.keys[i]);
      }
      o.Text("id", row.id)
          .Num("files", static_cast<long long>(row.files))
          .Num("records", static_cast<long long>(row.records));
      // Null marks a group that has no total, as distinct from one whose total is 0.
      if (row.hasTotal) {
        o.Num("total", static_cast<long long>(row.total));
      } else {
        o.Null("total");
      }
      DateFields(o, "first", "first_raw", row.first);
      DateFields(o, "last", "last_raw", row.last);
      o.Done();
      out += '\n';
      m_out.Done();
    }
    AppendTotals(m_out.text(), totals);
    m_out.Done();
    // Take reports success whatever happens, so a failure to write can show only in the result of
    // this flush.
    return m_out.Flush();
  }

 private:
  // Without a grouping: per file and id, as the text summary.
  static Grouping GroupingOf(const Grouping* groups) {
    // A copy is returned, so the caller's grouping is not referred to afterwards.
    if (groups != nullptr) return *groups;
    Grouping grouping;
    grouping.by = {GroupBy::kFile};
    return grouping;
  }

  OutputBuffer m_out;
  GroupTotals m_groups;
};

// Like the summary, it gathers during Take and writes in Finish, because a session spans many
// records and its end and counts are known only after them.
class JsonSessionsWriter : public Writer {
 public:
  explicit JsonSessionsWriter(std::ostream& out) : m_out(out) {}

  bool Begin(const LogFile&) override { return true; }
  bool Take(const LogFile& file, const Record& record) override {
    m_sessions.Add(file, record);
    return true;
  }
  bool Finish(const Totals& totals) override {
    for (const Session& s : m_sessions.Sessions()) {
      std::string& out = m_out.text();
      Object o(out);
      o.Str("type", "session");
      DateFields(o, "start", "start_raw", s.start);
      o.Bool("ended", s.ended);
      // A session without an end has no length, which null keeps apart from a length of 0 seconds.
      if (s.ended) {
        o.Num("length_seconds", s.lengthSeconds);
      } else {
        o.Null("length_seconds");
      }
      IdentityFields(o, s.identity);
      o.Str("app_version", s.version)
          .Num("events", static_cast<long long>(s.events))
          .Num("errors", static_cast<long long>(s.errors))
          .Text("file", s.path);
      o.Done();
      out += '\n';
      m_out.Done();
    }
    AppendTotals(m_out.text(), totals);
    m_out.Done();
    return m_out.Flush();
  }

 private:
  OutputBuffer m_out;
  SessionList m_sessions;
};

}  // namespace

std::unique_ptr<Writer> MakeJsonWriter(std::ostream& out) {
  return std::make_unique<JsonWriter>(out);
}

// groups may be null, which groups by file.
std::unique_ptr<Writer> MakeJsonSummaryWriter(std::ostream& out, const Grouping* groups) {
  return std::make_unique<JsonSummaryWriter>(out, groups);
}
std::unique_ptr<Writer> MakeJsonSessionsWriter(std::ostream& out) {
  return std::make_unique<JsonSessionsWriter>(out);
}

}  // namespace etabul::dump
