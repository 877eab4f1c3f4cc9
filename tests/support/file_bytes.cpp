/*
 * Edits log files as byte vectors in memory, with field positions taken from the format's
 * constants. The file variants load everything, apply the in-memory edit and write it all back,
 * leaving count and CRC as they were.
 */
#include "support/file_bytes.h"

#include "files/coding.h"
#include "files/crc32.h"
#include "files/file_format.h"
#include "support/test_env.h"

namespace etabul::testing {

uint32_t U32At(const Bytes& bytes, size_t at) { return DecodeFixed32(bytes.data() + at); }

void PutU32(Bytes* bytes, size_t at, uint32_t value) { EncodeFixed32(bytes->data() + at, value); }

uint32_t RecordCount(const Bytes& file) { return U32At(file, format::kRecordCountOffset); }

uint32_t StoredCrc(const Bytes& file) { return U32At(file, format::kCrcOffset); }

uint32_t ComputedCrc(const Bytes& file) {
  // The header's checksum seeds the second step, whose length is the stored count, so that many
  // bytes must follow the header.
  const uint32_t header = Crc32(file.data() + format::kCrcStart,
                                static_cast<unsigned>(format::kHeaderSize - format::kCrcStart));
  return Crc32Continue(header, file.data() + format::kHeaderSize, RecordCount(file));
}

void SetByte(Bytes* file, size_t at, unsigned char value) { (*file)[at] = value; }

void FlipBit(Bytes* file, size_t at, int bit) {
  (*file)[at] = static_cast<unsigned char>((*file)[at] ^ (1u << bit));
}

void Truncate(Bytes* file, size_t size) {
  // Never grows the file: resize would pad it with zeros.
  if (size < file->size()) file->resize(size);
}

void FixRecordCount(Bytes* file) {
  // Needs at least a whole header, or the subtraction wraps.
  PutU32(file, format::kRecordCountOffset,
         static_cast<uint32_t>(file->size() - format::kHeaderSize));
}

void FixCrc(Bytes* file) { PutU32(file, format::kCrcOffset, ComputedCrc(*file)); }

void FixHeader(Bytes* file) {
  // The count goes first because ComputedCrc reads it to know how many record bytes to cover.
  FixRecordCount(file);
  FixCrc(file);
}

void SetFileByte(const std::string& path, size_t at, unsigned char value) {
  Bytes bytes = ReadFileBytes(path);
  SetByte(&bytes, at, value);
  WriteFileBytes(path, bytes);
}

void TruncateFile(const std::string& path, size_t size) {
  Bytes bytes = ReadFileBytes(path);
  Truncate(&bytes, size);
  WriteFileBytes(path, bytes);
}

}  // namespace etabul::testing
