// The slot's records: each event is encoded into the slot's buffer at once,
// or, for a counter increment, merged into a pending log record of its id.
#include <algorithm>
#include <cstring>
#include <string>

#include "files/byte_buffer.h"
#include "files/coding.h"
#include "files/file_format.h"
#include "files/log_slot.h"
#include "files/md5.h"
#include "files/memory_bound.h"
#include "files/records.h"

namespace {

using etabul::format::kSnapshotValueId;

// Text bytes a log record keeps: cut at the last whole character within
// the limit.
uint32_t KeptLength(const unsigned char* utf8, size_t length) {
  if (utf8 == nullptr) return 0;
  return static_cast<uint32_t>(etabul::Utf8CutLength(utf8, length, CTabulNodeLog::kTextLimit));
}

// The most a fresh buffer is sized for at once.
constexpr size_t kReserveLimit = 64 << 10;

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

void CTabulFile::AppendLogLocked(int32_t id, uint32_t date, const ETabulTimeSpanSet& spans,
                                 uint32_t value, const unsigned char* utf8, size_t length,
                                 bool mayHandOver) {
  const uint32_t kept = KeptLength(utf8, length);
  const uint32_t size = etabul::LogRecordSize(kept);
  if (!etabul::ReserveHeldBytes(size)) {
    m_owner->Dropped(1);  // past the memory bound
    return;
  }
  const size_t at = m_buffer.size();
  // A fresh buffer is sized for a whole batch of records like this one, so
  // that a batch held in memory is about as large as its bytes.
  if (m_buffer.capacity() == 0) {
    m_buffer.reserve(std::min<size_t>(size_t{size} * m_nThreshold, kReserveLimit));
  }
  m_buffer.resize(at + size);
  const etabul::LogFields fields{date,
                                 spans.Usage().AsOffset(),
                                 spans.Load().AsOffset(),
                                 spans.Save().AsOffset(),
                                 id,
                                 value,
                                 m_nContextKey};
  etabul::EncodeLogRecord(m_buffer.data() + at, fields, utf8, kept);
  // The next records' bytes are fetched for writing now, so that their
  // stores do not wait for memory on the next call.
  if (m_buffer.capacity() - m_buffer.size() > 256) {
    __builtin_prefetch(m_buffer.data() + at + 256, 1);
  }
  bool known = false;
  for (const auto& entry : m_ids) {
    if (entry.first == id) {
      known = true;
      break;
    }
  }
  if (!known) m_ids.emplace_back(id, static_cast<uint32_t>(at));
  ++m_nPending;
  if (mayHandOver && m_nPending >= m_nThreshold) SealLocked();
}

void CTabulFile::QueueLog(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                          uint32_t value, const char* text, bool mayHandOver) {
  // Converted without the slot lock: ASCII text is used as it is.
  std::string scratch;
  size_t length = 0;
  const unsigned char* utf8 = etabul::TextAsUtf8(text, &scratch, &length);
  const uint32_t offset = date.AsOffset();
  Guard guard(*this);
  AppendLogLocked(id, offset, spans, value, utf8, length, mayHandOver);
}

void CTabulFile::Log(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                     const char* text) {
  QueueLog(id, date, spans, 0, text, true);
}

void CTabulFile::LogForFlush(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                             const char* text) {
  QueueLog(id, date, spans, 0, text, false);
}

void CTabulFile::SetValue(const char* name, uint32_t value) {
  ETabulDate now;
  now.SetNow();
  QueueLog(kSnapshotValueId, now, ETabulTimeSpanSet(static_cast<short>(0)), value, name, true);
}

void CTabulFile::IncCounter(int32_t id, uint32_t value, const char* text) {
  // The text is converted before the lock; the search and the update (or
  // the new record) run under it, so that no sealing comes in between and
  // two increments never make two records.
  std::string scratch;
  size_t length = 0;
  const unsigned char* utf8 = etabul::TextAsUtf8(text, &scratch, &length);
  const uint32_t kept = KeptLength(utf8, length);
  Guard guard(*this);
  uint32_t offset = UINT32_MAX;
  for (const auto& entry : m_ids) {
    if (entry.first == id) {
      offset = entry.second;
      break;
    }
  }
  if (offset == UINT32_MAX) {
    ETabulDate now;
    now.SetNow();
    AppendLogLocked(id, now.AsOffset(), ETabulTimeSpanSet(static_cast<short>(0)), value, utf8,
                    length, true);
    return;
  }
  // Merged in place: the value is added (modulo 2^32) and the text replaced,
  // what follows the record moving when the text's length changes.
  unsigned char* record = m_buffer.data() + offset;
  const uint32_t sum = etabul::DecodeFixed32(record + etabul::format::kLogValueOffset) + value;
  unsigned char* textBytes = record + etabul::format::kLogFixedSize;
  uint32_t oldLength = 0;
  size_t oldPrefix = 0;
  etabul::DecodeLeb128(textBytes, m_buffer.data() + m_buffer.size(), &oldLength, &oldPrefix);
  const size_t oldSize = oldPrefix + oldLength;
  const size_t newSize = etabul::Leb128Size(kept) + kept;
  if (newSize > oldSize && !etabul::ReserveHeldBytes(newSize - oldSize)) {
    m_owner->Dropped(1);  // past the memory bound
    return;
  }
  etabul::EncodeFixed32(record + etabul::format::kLogValueOffset, sum);
  if (newSize != oldSize) {
    const size_t textAt = offset + etabul::format::kLogFixedSize;
    const size_t tail = m_buffer.size() - textAt - oldSize;
    if (newSize > oldSize) m_buffer.resize(m_buffer.size() + (newSize - oldSize));
    std::memmove(m_buffer.data() + textAt + newSize, m_buffer.data() + textAt + oldSize, tail);
    if (newSize < oldSize) {
      m_buffer.resize(m_buffer.size() - (oldSize - newSize));
      etabul::ReleaseHeldBytes(oldSize - newSize);
    }
    for (auto& entry : m_ids) {
      if (entry.second > offset) {
        entry.second = static_cast<uint32_t>(entry.second + newSize - oldSize);
      }
    }
    textBytes = m_buffer.data() + textAt;
  }
  unsigned char* out = etabul::EncodeLeb128(kept, textBytes);
  if (kept > 0) std::memcpy(out, utf8, kept);
}

void CTabulFile::Assert(int32_t id, const char* text1, const char* text2, const char* text3,
                        uint64_t size, const unsigned char* data) {
  // Built, encoded and gone within this call.
  CTabulNodeError record;
  record.m_date.SetNow();
  record.m_nKind = 1;
  record.m_nId = id;
  {
    CTabulBuffer converted(text1);
    record.m_text1.Assign(converted);
  }
  {
    CTabulBuffer converted(text2);
    record.m_text2.Assign(converted);
  }
  {
    CTabulBuffer converted(text3);
    record.m_text3.Assign(converted);
  }
  // The first bytes of the block, up to its limit; without data, an empty
  // block whatever the size says.
  uint64_t length = size < CTabulNodeError::kDataLimit ? size : CTabulNodeError::kDataLimit;
  if (data == nullptr) length = 0;
  {
    CTabulBuffer block(static_cast<uint32_t>(length), data);
    record.m_data.Assign(block);
  }
  Append(record);
}

void CTabulFile::Append(const CTabulNode& record) {
  const uint32_t encoded = record.GetSize();
  Guard guard(*this);
  if (!etabul::ReserveHeldBytes(encoded)) {
    m_owner->Dropped(1);  // past the memory bound
    return;
  }
  const size_t at = m_buffer.size();
  m_buffer.resize(at + encoded);
  record.Serialize(m_buffer.data() + at);
  ++m_nPending;
  if (m_nPending >= m_nThreshold) SealLocked();
}
