// The pending records: a singly linked chain whose nodes own their
// successors and encode themselves in their file form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ETabul.h"
#include "files/byte_buffer.h"

class CTabulNode {
 public:
  CTabulNode();
  // Destroys the rest of the chain too, iteratively (chains can be long).
  virtual ~CTabulNode();
  CTabulNode(const CTabulNode&) = delete;
  CTabulNode& operator=(const CTabulNode&) = delete;

  // Bytes Serialize writes.
  virtual uint32_t GetSize() const = 0;
  // Writes the encoding into out, which holds GetSize() bytes.
  virtual void Serialize(unsigned char* out) const = 0;
  // Nodes from this one to the end of the chain (counted iteratively).
  uint32_t Count() const;
  // Deletes a whole chain (null: nothing), giving the blocks of its log
  // records back together rather than one by one.
  static void DeleteChain(CTabulNode* head);

  CTabulNode* m_pNext;
};

namespace etabul {
// The fixed fields of a log record, in their file form.
struct LogFields {
  uint32_t date;
  uint16_t usage;
  uint16_t load;
  uint16_t save;
  int32_t id;
  uint32_t value;
  uint16_t contextKey;
};
// Bytes of a log record whose text holds length bytes (already cut).
uint32_t LogRecordSize(uint32_t length);
// Writes a log record (LogRecordSize(length) bytes) at out; returns its end.
// The one encoder of log records.
unsigned char* EncodeLogRecord(unsigned char* out, const LogFields& fields,
                               const unsigned char* text, uint32_t length);
}  // namespace etabul

// Log events, counters, session start and end, snapshot values.
class CTabulNodeLog : public CTabulNode {
 public:
  static constexpr uint32_t kTextLimit = 10240;
  CTabulNodeLog();
  // A record whose text (length UTF-8 bytes, cut to the limit) lives in the
  // same allocation: one allocation per record.
  static CTabulNodeLog* Create(const unsigned char* text, size_t length);
  // Log records come from blocks that threads pass on to one another (see
  // records.cpp); new and delete take and give back those blocks, for plain
  // new as for Create.
  static void* operator new(size_t size);
  static void operator delete(void* record);

  uint32_t GetSize() const override;
  void Serialize(unsigned char* out) const override;

  ETabulDate m_date;
  ETabulTimeSpan m_spanUsage;
  ETabulTimeSpan m_spanLoad;
  ETabulTimeSpan m_spanSave;
  int32_t m_nId;
  uint32_t m_nValue;
  uint16_t m_nContextKey;
  CTabulBuffer m_text;
};

// Failed assertions.
class CTabulNodeError : public CTabulNode {
 public:
  static constexpr uint32_t kText1Limit = 10240;
  static constexpr uint32_t kText23Limit = 1048576;
  static constexpr uint32_t kDataLimit = 10485760;
  CTabulNodeError();
  uint32_t GetSize() const override;
  void Serialize(unsigned char* out) const override;

  ETabulDate m_date;
  uint32_t m_nKind;
  int32_t m_nId;
  CTabulBuffer m_text1;
  CTabulBuffer m_text2;
  CTabulBuffer m_text3;
  CTabulBuffer m_data;
};
