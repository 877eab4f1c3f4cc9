// The slot's record builders: one event becomes one record on the queue,
// or a counter increment merges into a record still pending.
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "files/byte_buffer.h"
#include "files/file_format.h"
#include "files/md5.h"
#include "files/tabul_file.h"
#include "files/write_queue.h"

namespace {

using etabul::platform::LockGuard;

using etabul::format::kSnapshotValueId;

// A log record with its text (UTF-8 bytes, cut to the record's limit) in one
// allocation.
std::unique_ptr<CTabulNodeLog> MakeLogRecord(int32_t id, const ETabulDate& date,
                                             const ETabulTimeSpanSet& spans, uint32_t value,
                                             const unsigned char* utf8, size_t length) {
  std::unique_ptr<CTabulNodeLog> record(CTabulNodeLog::Create(utf8, length));
  record->m_date = date;
  record->m_spanUsage = spans.Usage();
  record->m_spanLoad = spans.Load();
  record->m_spanSave = spans.Save();
  record->m_nId = id;
  record->m_nValue = value;
  return record;
}

}  // namespace

namespace etabul {

uint16_t ContextKey(const ETabulContext& context) {
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&context);
  const unsigned char* origin = raw + offsetof(ETabulContext, szOrigin);
  // Up to the first zero byte, at most the 64 bytes of the field.
  unsigned length = 0;
  while (length < sizeof context.szOrigin && origin[length] != 0) ++length;
  if (length == 0) return 0;
  uint32_t fixed;
  std::memcpy(&fixed, raw + offsetof(ETabulContext, dwOriginFixed), sizeof fixed);
  if (fixed != 0) return 1;
  unsigned char digest[16];
  Md5(origin, length, digest);
  uint16_t key = static_cast<uint16_t>(digest[14] | digest[15] << 8);
  // 0 and 1 have their own meanings.
  return key < 2 ? 3 : key;
}

}  // namespace etabul

void CTabulFile::UpdateContextKey() { m_nContextKey = etabul::ContextKey(m_context); }

void CTabulFile::QueueLog(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                          uint32_t value, const char* text, bool mayHandOver) {
  // Built and converted without the slot lock. ASCII text is copied once,
  // straight into the record; other text is converted first.
  std::string scratch;
  size_t length = 0;
  const unsigned char* utf8 = etabul::TextAsUtf8(text, &scratch, &length);
  std::unique_ptr<CTabulNodeLog> record = MakeLogRecord(id, date, spans, value, utf8, length);
  CTabulFileJob* job;
  {
    LockGuard guard(m_cs);
    record->m_nContextKey = m_nContextKey;
    job = EnqueueLocked(record.release(), mayHandOver);
  }
  StartBackgroundWrite(job);
}

void CTabulFile::Log(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                     const char* text) {
  QueueLog(id, date, spans, 0, text);
}

void CTabulFile::LogForFlush(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                             const char* text) {
  QueueLog(id, date, spans, 0, text, false);
}

void CTabulFile::SetValue(const char* name, uint32_t value) {
  ETabulDate now;
  now.SetNow();
  QueueLog(kSnapshotValueId, now, ETabulTimeSpanSet(static_cast<short>(0)), value, name);
}

void CTabulFile::IncCounter(int32_t id, uint32_t value, const char* text) {
  // The text is converted before the lock; only the search and the update
  // (or the new record's queueing) run under it, so that no job takes the
  // chain in between and two increments never make two records.
  std::string scratch;
  size_t length = 0;
  const unsigned char* utf8 = etabul::TextAsUtf8(text, &scratch, &length);
  CTabulFileJob* job = nullptr;
  {
    LockGuard guard(m_cs);
    CTabulNodeLog* match = nullptr;
    for (CTabulNode* node = m_pPending; node != nullptr; node = node->m_pNext) {
      // Log records only, told by their dynamic type (no record type derives
      // from CTabulNodeLog, and comparing types is cheaper than a cast).
      if (typeid(*node) != typeid(CTabulNodeLog)) continue;
      CTabulNodeLog* log = static_cast<CTabulNodeLog*>(node);
      if (log->m_nId == id) {
        match = log;
        break;
      }
    }
    if (match != nullptr) {
      match->m_nValue += value;  // wraps modulo 2^32
      match->m_text.AssignText(utf8, length);
    } else {
      ETabulDate now;
      now.SetNow();
      std::unique_ptr<CTabulNodeLog> record =
          MakeLogRecord(id, now, ETabulTimeSpanSet(static_cast<short>(0)), value, utf8, length);
      record->m_nContextKey = m_nContextKey;
      job = EnqueueLocked(record.release());
    }
  }
  StartBackgroundWrite(job);
}

void CTabulFile::Assert(int32_t id, const char* text1, const char* text2, const char* text3,
                        uint64_t size, const unsigned char* data) {
  std::unique_ptr<CTabulNodeError> record(new CTabulNodeError());
  record->m_date.SetNow();
  record->m_nKind = 1;
  record->m_nId = id;
  {
    CTabulBuffer converted(text1);
    record->m_text1.Assign(converted);
  }
  {
    CTabulBuffer converted(text2);
    record->m_text2.Assign(converted);
  }
  {
    CTabulBuffer converted(text3);
    record->m_text3.Assign(converted);
  }
  // The first bytes of the block, up to its limit; without data, an empty
  // block whatever the size says.
  uint64_t length = size < CTabulNodeError::kDataLimit ? size : CTabulNodeError::kDataLimit;
  if (data == nullptr) length = 0;
  {
    CTabulBuffer block(static_cast<uint32_t>(length), data);
    record->m_data.Assign(block);
  }
  CTabulFileJob* job;
  {
    LockGuard guard(m_cs);
    job = EnqueueLocked(record.release());
  }
  StartBackgroundWrite(job);
}
