// JSON Lines: one object per file, then one per record of that file. Field
// names are stable; a script can rely on them.
#include <cstdint>
#include <string>

#include "dump_format.h"
#include "writers.h"

namespace etabul::dump {

namespace {

// Builds one JSON object, field by field.
class Object {
 public:
  Object& Raw(const char* key, const std::string& json) {
    m_text += m_text.empty() ? "{" : ",";
    m_text += JsonString(key);
    m_text += ':';
    m_text += json;
    return *this;
  }
  Object& Str(const char* key, std::string_view value) { return Raw(key, JsonString(value)); }
  Object& Num(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  Object& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  Object& Null(const char* key) { return Raw(key, "null"); }
  // A text as a JSON string; when it is not UTF-8 (a text cut inside a
  // character), the raw bytes too, as key_hex.
  Object& Text(const char* key, std::string_view text) {
    Str(key, text);
    if (!IsValidUtf8(text)) Str((std::string(key) + "_hex").c_str(), Hex(text));
    return *this;
  }
  std::string Done() { return m_text.empty() ? "{}" : m_text + "}"; }

 private:
  std::string m_text;
};

class JsonWriter : public Writer {
 public:
  explicit JsonWriter(std::ostream& out) : m_out(out) {}

  bool File(const LogFile& file) override {
    Object o;
    o.Str("type", "file").Str("file", file.path);
    const bool known = file.headerRead && file.header.version == kFormatVersion;
    if (known) {
      o.Str("kind", KindText(file));
    } else {
      o.Null("kind");
    }
    o.Bool("verified", file.Verified());
    std::string problems = "[";
    for (const Problem& p : file.problems) {
      if (problems.size() > 1) problems += ',';
      problems +=
          Object().Num("offset", static_cast<long long>(p.offset)).Str("message", p.message).Done();
    }
    o.Raw("problems", problems + "]");
    o.Num("size", static_cast<long long>(file.fileSize));
    o.Num("records", static_cast<long long>(file.RecordCount()));
    o.Num("stray_bytes", static_cast<long long>(file.strayBytes));
    o.Bool("header_read", file.headerRead);
    if (file.headerRead) o.Num("version", file.header.version);
    if (known) {
      const FileHeader& h = file.header;
      o.Num("record_bytes", h.recordBytes).Num("crc", h.crc);
      if (file.crcChecked) {
        o.Num("crc_computed", file.computedCrc);
      } else {
        o.Null("crc_computed");
      }
      o.Num("errors_flag", h.errorsFlag)
          .Str("id_number_digest", Hex(h.idNumberDigest, 16))
          .Str("id_code_digest", Hex(h.idCodeDigest, 16))
          .Str("application", GuidText(h.application))
          .Str("app_version", VersionText(h.appVersion))
          .Str("application2", GuidText(h.application2))
          .Str("app_version2", VersionText(h.appVersion2))
          .Str("database_id", Hex(h.databaseId, 16))
          .Num("info1", h.info1)
          .Num("info2", h.info2)
          .Num("info3", h.info3)
          .Num("info4", h.info4)
          .Num("info5", h.info5)
          .Num("info6", h.info6)
          .Num("info7", h.info7);
      if (h.info7 != 0) {
        o.Str("info7_date", IsoDate(h.info7));
      } else {
        o.Null("info7_date");
      }
      o.Num("info8", h.info8).Num("info9", h.info9).Num("info10", h.info10);
    }
    const NameParts name = ParseFileName(BaseName(file.path));
    if (name.matched) {
      o.Raw("name", Object()
                        .Str("number", name.number)
                        .Str("code", name.code)
                        .Str("digest", name.digest)
                        .Str("week", name.week)
                        .Done());
    } else {
      o.Null("name");
    }
    m_out << o.Done() << "\n";

    for (const LogRecord& r : file.logs) {
      Object rec;
      rec.Str("type", "log")
          .Str("file", file.path)
          .Num("offset", static_cast<long long>(r.offset))
          .Str("date", IsoDate(r.date))
          .Num("date_raw", r.date)
          .Num("id", r.id)
          .Str("usage", SpanText(r.usage))
          .Str("load", SpanText(r.load))
          .Str("save", SpanText(r.save))
          .Num("usage_raw", r.usage)
          .Num("load_raw", r.load)
          .Num("save_raw", r.save)
          .Num("value", r.value)
          .Num("context_key", r.contextKey)
          .Text("text", r.text);
      const std::vector<Pair> pairs = DictionaryPairs(r.text);
      if (!pairs.empty()) {
        std::string list = "[";
        for (const Pair& pair : pairs) {
          if (list.size() > 1) list += ',';
          list += Object().Text("key", pair.first).Text("value", pair.second).Done();
        }
        rec.Raw("pairs", list + "]");
      }
      m_out << rec.Done() << "\n";
    }
    for (const ErrorRecord& r : file.errors) {
      m_out << Object()
                   .Str("type", "error")
                   .Str("file", file.path)
                   .Num("offset", static_cast<long long>(r.offset))
                   .Str("date", IsoDate(r.date))
                   .Num("date_raw", r.date)
                   .Num("id", r.id)
                   .Num("kind", r.kind)
                   .Text("text1", r.text1)
                   .Text("text2", r.text2)
                   .Text("text3", r.text3)
                   .Num("data_size", static_cast<long long>(r.data.size()))
                   .Str("data_hex", Hex(r.data))
                   .Done()
            << "\n";
    }
    return static_cast<bool>(m_out);
  }

 private:
  std::ostream& m_out;
};

}  // namespace

std::unique_ptr<Writer> MakeJsonWriter(std::ostream& out) {
  return std::make_unique<JsonWriter>(out);
}

}  // namespace etabul::dump
