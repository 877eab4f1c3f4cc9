// CTabulBuffer: owned bytes with a zero byte behind them, a byte limit, and
// the length-prefixed encodings of the record format.
#include "files/byte_buffer.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "files/coding.h"
#include "platform/env.h"

namespace etabul {

size_t Utf8CutLength(const unsigned char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  // Back from the first byte left out to the first byte of its character:
  // at most three continuation bytes (10xxxxxx) precede it.
  size_t cut = limit;
  for (int step = 0; step < 4; ++step) {
    if ((text[cut] & 0xC0u) != 0x80u) return cut;
    if (cut == 0) break;
    --cut;
  }
  return limit;
}

}  // namespace etabul

namespace {

uint32_t Smaller(uint64_t a, uint32_t b) { return a < b ? static_cast<uint32_t>(a) : b; }

// Eight bytes at a time: no byte of a word has its top bit set.
bool IsAscii(const char* text, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80u) return false;
  }
  return true;
}

}  // namespace

namespace etabul {

const unsigned char* TextAsUtf8(const char* text, std::string* scratch, size_t* length) {
  *length = 0;
  if (text == nullptr) return nullptr;
  const size_t count = std::strlen(text);
  // ASCII is the same in every ANSI code page and in UTF-8.
  if (IsAscii(text, count)) {
    *length = count;
    return reinterpret_cast<const unsigned char*>(text);
  }
  *scratch = platform::Env::Current()->AnsiToUtf8(text, count);
  *length = scratch->size();
  return reinterpret_cast<const unsigned char*>(scratch->data());
}

}  // namespace etabul

CTabulBuffer::CTabulBuffer()
    : m_nLength(0), m_nLimit(kNoLimit), m_pData(nullptr), m_bOwned(true), m_bText(false) {}

CTabulBuffer::CTabulBuffer(uint32_t length, const unsigned char* bytes)
    : m_nLength(0), m_nLimit(kNoLimit), m_pData(nullptr), m_bOwned(true), m_bText(false) {
  // A null source holds nothing, whatever length it claims.
  if (bytes != nullptr) Replace(bytes, length);
}

CTabulBuffer::CTabulBuffer(const char* text)
    : m_nLength(0), m_nLimit(kNoLimit), m_pData(nullptr), m_bOwned(true), m_bText(false) {
  SetText(kNoLimit, text, true);
}

CTabulBuffer::~CTabulBuffer() { Release(); }

void CTabulBuffer::Release() {
  if (m_bOwned) delete[] m_pData;
  m_pData = nullptr;
  m_bOwned = true;
}

void CTabulBuffer::UseStorage(unsigned char* storage, uint32_t length) {
  Release();
  if (storage == nullptr || length == 0) {
    m_nLength = 0;
    return;
  }
  m_pData = storage;
  m_nLength = length;
  m_bOwned = false;
  m_bText = true;
}

uint32_t CTabulBuffer::Kept(const unsigned char* bytes, size_t length, bool text) const {
  const uint32_t kept = Smaller(length, m_nLimit);
  if (!text || kept == length) return kept;
  return static_cast<uint32_t>(etabul::Utf8CutLength(bytes, length, kept));
}

void CTabulBuffer::Replace(const unsigned char* bytes, uint32_t length) {
  unsigned char* data = nullptr;
  if (length > 0) {
    // Room for the terminating zero; refuse what the address space cannot
    // hold rather than let the size wrap.
    if (static_cast<uint64_t>(length) + 1 > std::numeric_limits<size_t>::max()) {
      throw std::bad_alloc();
    }
    // Allocate before freeing: if this throws, the buffer keeps its content.
    // The source may be this buffer's own bytes, so copy before the free.
    data = new unsigned char[static_cast<size_t>(length) + 1];
    std::memcpy(data, bytes, length);
    data[length] = 0;
  }
  Release();
  m_pData = data;
  m_nLength = length;
}

void CTabulBuffer::Assign(const CTabulBuffer& source) {
  const bool text = source.m_bText;
  if (source.m_pData == nullptr) {
    Replace(nullptr, 0);
  } else {
    Replace(source.m_pData, Kept(source.m_pData, source.m_nLength, text));
  }
  m_bText = text;
}

void CTabulBuffer::AssignText(const unsigned char* utf8, size_t length) {
  if (utf8 == nullptr || length == 0) {
    Replace(nullptr, 0);
  } else {
    Replace(utf8, Kept(utf8, length, true));
  }
  m_bText = true;
}

void CTabulBuffer::SetLimit(uint32_t limit) {
  m_nLimit = limit;
  if (m_nLength <= limit) return;
  if (limit == 0) {
    Replace(nullptr, 0);
    return;
  }
  // Cut in place: the first bytes stay, the zero byte moves up.
  m_nLength = Kept(m_pData, m_nLength, m_bText);
  if (m_nLength == 0) {
    Replace(nullptr, 0);
    return;
  }
  m_pData[m_nLength] = 0;
}

void CTabulBuffer::SetText(uint32_t maxCount, const char* text, bool stopAtZero) {
  if (text == nullptr) return;
  size_t count = maxCount;
  if (stopAtZero && maxCount == kNoLimit) {
    count = std::strlen(text);
    if (count > maxCount) count = maxCount;
  } else if (stopAtZero) {
    const void* zero = std::memchr(text, 0, maxCount);
    if (zero != nullptr) count = static_cast<size_t>(static_cast<const char*>(zero) - text);
  }
  // ASCII is the same in every ANSI code page and in UTF-8: copy it as it is.
  if (IsAscii(text, count)) {
    Replace(reinterpret_cast<const unsigned char*>(text), Smaller(count, m_nLimit));
    m_bText = true;
    return;
  }
  // Convert the whole text, then cut it to the limit in bytes, at the last
  // whole character within it.
  std::string utf8 = etabul::platform::Env::Current()->AnsiToUtf8(text, count);
  AssignText(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
}

uint32_t CTabulBuffer::EncodedSize() const { return etabul::Leb128Size(m_nLength) + m_nLength; }

unsigned char* CTabulBuffer::Encode(unsigned char* out) const {
  out = etabul::EncodeLeb128(m_nLength, out);
  if (m_nLength > 0) std::memcpy(out, m_pData, m_nLength);
  return out + m_nLength;
}

unsigned char* CTabulBuffer::EncodeBlock(unsigned char* out) const {
  out = etabul::EncodeFixed32(out, m_nLength);
  if (m_nLength > 0) std::memcpy(out, m_pData, m_nLength);
  return out + m_nLength;
}
