// The pending records and their file encodings: little-endian numbers
// written byte by byte, texts behind a LEB128 length, no padding.
#include "files/records.h"

namespace {

unsigned char* Put16(uint16_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  return out + 2;
}

unsigned char* Put32(uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
  return out + 4;
}

// Fixed part of a log record: date 4, three spans 6, id 4, value 4, key 2.
const uint32_t kLogFixedSize = 20;
// Fixed part of an error record: date 4, kind 1, id 2, data length 4.
const uint32_t kErrorFixedSize = 11;

}  // namespace

CTabulNode::CTabulNode() : m_pNext(nullptr) {}

CTabulNode::~CTabulNode() {
  // Unlink each successor before deleting it, so that no destructor below
  // this one sees a tail: the chain goes in a loop, not by recursion.
  CTabulNode* next = m_pNext;
  m_pNext = nullptr;
  while (next != nullptr) {
    CTabulNode* after = next->m_pNext;
    next->m_pNext = nullptr;
    delete next;
    next = after;
  }
}

uint32_t CTabulNode::Count() const {
  uint32_t count = 0;
  for (const CTabulNode* node = this; node != nullptr; node = node->m_pNext) ++count;
  return count;
}

CTabulNodeLog::CTabulNodeLog() : m_date(), m_nId(0), m_nValue(0), m_nContextKey(0) {
  m_text.SetLimit(kTextLimit);
}

uint32_t CTabulNodeLog::GetSize() const { return kLogFixedSize + m_text.EncodedSize(); }

void CTabulNodeLog::Serialize(unsigned char* out) const {
  out = Put32(m_date.AsOffset(), out);
  out = Put16(m_spanUsage.AsOffset(), out);
  out = Put16(m_spanLoad.AsOffset(), out);
  out = Put16(m_spanSave.AsOffset(), out);
  out = Put32(static_cast<uint32_t>(m_nId), out);
  out = Put32(m_nValue, out);
  out = Put16(m_nContextKey, out);
  m_text.Encode(out);
}

CTabulNodeError::CTabulNodeError() : m_date(), m_nKind(1), m_nId(0) {
  m_text1.SetLimit(kText1Limit);
  m_text2.SetLimit(kText23Limit);
  m_text3.SetLimit(kText23Limit);
  m_data.SetLimit(kDataLimit);
}

uint32_t CTabulNodeError::GetSize() const {
  return kErrorFixedSize + m_text1.EncodedSize() + m_text2.EncodedSize() + m_text3.EncodedSize() +
         m_data.Length();
}

void CTabulNodeError::Serialize(unsigned char* out) const {
  out = Put32(m_date.AsOffset(), out);
  *out++ = static_cast<unsigned char>(m_nKind);
  out = Put16(static_cast<uint16_t>(static_cast<uint32_t>(m_nId)), out);
  out = m_text1.Encode(out);
  out = m_text2.Encode(out);
  out = m_text3.Encode(out);
  m_data.EncodeBlock(out);
}
