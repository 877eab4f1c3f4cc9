// CTabulBuffer: the records' owned byte string. Converts host text from the
// ANSI code page to UTF-8, cuts what it holds to a byte limit, and encodes
// itself behind a LEB128 or a 32-bit length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/coding.h"

class CTabulBuffer {
 public:
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

  CTabulBuffer();
  // A copy of length bytes; empty when length is 0 or bytes is null.
  CTabulBuffer(uint32_t length, const unsigned char* bytes);
  // The whole zero-terminated text in UTF-8; empty for a null text.
  explicit CTabulBuffer(const char* text);
  ~CTabulBuffer();
  CTabulBuffer(const CTabulBuffer&) = delete;
  CTabulBuffer& operator=(const CTabulBuffer&) = delete;

  // Takes source's bytes, cut to this buffer's limit. A text (content of
  // SetText, AssignText or UseStorage) is cut between characters, so that
  // it stays valid UTF-8; other bytes (a data block) exactly at the limit.
  void Assign(const CTabulBuffer& source);
  // Takes length bytes of UTF-8 text (null or 0: empty), cut to the limit
  // between characters, without a buffer in between.
  void AssignText(const unsigned char* utf8, size_t length);
  // Sets the limit and cuts content that is longer (a text between
  // characters).
  void SetLimit(uint32_t limit);
  // Replaces the content by the UTF-8 form of up to maxCount bytes of text
  // (stopping at a zero byte when stopAtZero), cut to the limit between
  // characters. A null text changes nothing.
  void SetText(uint32_t maxCount, const char* text, bool stopAtZero);
  // Replaces the content by UTF-8 text that the buffer's owner keeps:
  // storage holds length bytes and a zero byte after them, and outlives the
  // buffer (a record and its text in one allocation). Never freed by the
  // buffer. length must not be above the limit.
  void UseStorage(unsigned char* storage, uint32_t length);

  // Bytes Encode writes: the LEB128 form of the length plus the length.
  uint32_t EncodedSize() const;
  // Length as unsigned LEB128, then the bytes; returns the end of the output.
  unsigned char* Encode(unsigned char* out) const;
  // Length as 32-bit little-endian, then the bytes; returns the end.
  unsigned char* EncodeBlock(unsigned char* out) const;

  uint32_t Length() const { return m_nLength; }
  uint32_t Limit() const { return m_nLimit; }
  // The bytes followed by a zero byte; null when empty.
  const unsigned char* Data() const { return m_pData; }

 private:
  void Replace(const unsigned char* bytes, uint32_t length);
  void Release();
  // Bytes of a content of length bytes that the limit lets in.
  uint32_t Kept(const unsigned char* bytes, size_t length, bool text) const;

  uint32_t m_nLength;
  uint32_t m_nLimit;
  unsigned char* m_pData;
  // False while m_pData is storage of the owner (UseStorage).
  bool m_bOwned;
  // The content is UTF-8 text: cuts keep whole characters.
  bool m_bText;
};

namespace etabul {
// The longest start of length bytes of UTF-8 text that holds at most limit
// bytes and ends between two characters (where the text is not UTF-8 at the
// limit, limit bytes).
size_t Utf8CutLength(const unsigned char* text, size_t length, size_t limit);
// The UTF-8 form of a zero-terminated text in the ANSI code page, as
// CTabulBuffer(text) holds it: ASCII text as it is (nothing is copied),
// other text converted into *scratch. *length is its byte count; null text
// gives length 0.
const unsigned char* TextAsUtf8(const char* text, std::string* scratch, size_t* length);
}  // namespace etabul
