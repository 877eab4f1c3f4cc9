/*
 * Decides how a log file relates to what a database already holds of it, and prepares the texts
 * that go with that decision. A loader looks the file up by its key, asks for the step, and skips
 * the records whose offset lies below the one given for that step. Growth is recognised by
 * computing the checksum of the file's beginning again and comparing it with the one stored at the
 * last load. The rest words the messages and makes texts fit for a database column.
 */
#include "load_decision.h"

#include "dump_format.h"

namespace etabul::dump {

namespace {

// Bytes that are not UTF-8 as \xNN; a backslash doubled so that the form
// cannot be mistaken for one of those.
std::string EscapedUtf8(std::string_view text) {
  // A text that needs no escape is returned unchanged. A zero byte is valid UTF-8, so it has to be
  // looked for separately.
  if (IsValidUtf8(text) && text.find('\\') == std::string_view::npos &&
      text.find('\0') == std::string_view::npos) {
    return std::string(text);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The longest valid sequence from here: 1 to 4 bytes.
    size_t n = 0;
    // Lengths are tried upwards, and the first that is valid is one whole character: the bytes C3
    // A9 fail at length 1 and pass at 2.
    for (size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
      if (IsValidUtf8(text.substr(i, len))) {
        n = len;
        break;
      }
    }
    // A bad byte is escaped alone and the scan resumes right after it, so the valid characters
    // behind it stay readable: a, FF, b becomes a\xffb.
    if (n == 0 || text[i] == '\0') {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else if (text[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string LoadKey(const LogFile& file) {
  return EscapedUtf8(file.identity.named ? file.identity.Key() : "path:" + file.path);
}

LoadStep DecideLoad(const LogFile& file, const LoadedFile& loaded,
                    const std::function<bool(uint32_t n, uint32_t* crc)>& prefixCrc) {
  if (!loaded.known) return LoadStep::kNew;
  // Only a file that verified, then and now, is continued.
  if (!loaded.hasCrc || !file.Verified() || !file.KnownFormat()) return LoadStep::kReplace;
  // Fewer bytes than were loaded: an older copy, or one that disagrees;
  // either way what was loaded holds more.
  if (loaded.bytes > file.header.recordBytes) return LoadStep::kKeep;
  // Two copies that disagree within one run keep the first; between runs the file is taken to have
  // started afresh.
  const LoadStep differs = loaded.thisRun ? LoadStep::kKeep : LoadStep::kReplace;
  if (loaded.bytes == file.header.recordBytes) {
    return loaded.crc == file.header.crc ? LoadStep::kUnchanged : differs;
  }
  // The file is longer than what was loaded. With 100 bytes loaded and 150 now, it has grown if
  // its first 100 still give the stored checksum. The cast loses nothing, as the count is below
  // the 32-bit recordBytes here.
  uint32_t crc = 0;
  if (!prefixCrc(static_cast<uint32_t>(loaded.bytes), &crc) || crc != loaded.crc) return differs;
  return LoadStep::kAppend;
}

LoadStep DecideLoad(const LogFile& file, const LoadedFile& loaded) {
  // Runs only when a longer file must be compared. If the file cannot be opened or read, the
  // answer is false and the step is the one for a differing file.
  return DecideLoad(file, loaded, [&file](uint32_t n, uint32_t* crc) {
    std::string error;
    std::unique_ptr<LogFileSource> source = LogFileSource::Open(file.path, &error);
    return source && PrefixCrc(source.get(), n, crc, &error);
  });
}

uint64_t LoadedThrough(LoadStep step, const LoadedFile& loaded) {
  switch (step) {
    case LoadStep::kKeep:
      return UINT64_MAX;
    case LoadStep::kUnchanged:
    case LoadStep::kAppend:
      // Record offsets count from the start of the file, hence the header is added: this is where
      // the first record not yet loaded begins.
      return kHeaderSize + loaded.bytes;
    case LoadStep::kNew:
    case LoadStep::kReplace:
      break;
  }
  return 0;
}

std::string KeptCopyNote(const LogFile& file, const LoadedFile& loaded) {
  // The same comparison as in DecideLoad tells which of the two reasons led to kKeep.
  const bool older = loaded.bytes > file.header.recordBytes;
  return "etabul-dump: note: " + EscapeForTerminal(file.path) + " is a copy of " +
         EscapeForTerminal(loaded.path) +
         (older ? " with fewer records" : " that disagrees with it") + ": the copy loaded from " +
         EscapeForTerminal(loaded.path) + " is kept";
}

std::string LoadSummaryLine(uint64_t files, uint64_t damaged, const std::string& where,
                            const LoadCounts& c) {
  // The enum's value is the index into steps, so a new LoadStep also needs room in that array.
  const auto n = [&c](LoadStep step) { return std::to_string(c.steps[static_cast<int>(step)]); };
  std::string line = "loaded " + std::to_string(files) + (files == 1 ? " file" : " files") +
                     " into " + where + ": " + n(LoadStep::kNew) + " new, " + n(LoadStep::kAppend) +
                     " grown, " + n(LoadStep::kReplace) + " replaced, " + n(LoadStep::kUnchanged) +
                     " unchanged";
  if (c.steps[static_cast<int>(LoadStep::kKeep)] > 0) {
    line += ", " + n(LoadStep::kKeep) + " copies kept out";
  }
  line += "; " + std::to_string(c.records) + " records added";
  if (damaged > 0) line += "; " + std::to_string(damaged) + " damaged";
  return line;
}

std::string DatabaseText(std::string_view text) {
  if (!NeedsRawText(text)) return std::string(text);
  const std::string valid = IsValidUtf8(text) ? std::string(text) : ReplaceInvalidUtf8(text);
  std::string clean;
  clean.reserve(valid.size());
  for (const char c : valid) {
    // One zero byte becomes the three bytes of U+FFFD, so the result can grow past the reserved
    // size.
    if (c == '\0') {
      clean += "\xEF\xBF\xBD";
    } else {
      clean += c;
    }
  }
  return clean;
}

bool NeedsRawText(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (c == '\0') return true;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // Text that is all ASCII is valid UTF-8 already, so the full check runs only when a byte of 0x80
  // or above was seen.
  return !ascii && !IsValidUtf8(text);
}

}  // namespace etabul::dump
