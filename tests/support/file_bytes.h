// Byte-level views and edits of log files for tests: read the header's
// fields, change a byte, flip a bit, cut the file, and make the header's
// count and CRC agree with the bytes again, all on the format's constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace etabul::testing {

using Bytes = std::vector<unsigned char>;

uint32_t U32At(const Bytes& bytes, size_t at);
void PutU32(Bytes* bytes, size_t at, uint32_t value);

// The header's record count and CRC as stored.
uint32_t RecordCount(const Bytes& file);
uint32_t StoredCrc(const Bytes& file);
// The CRC the header should hold for the bytes as they are: header bytes 9
// to 148, then the record bytes it counts.
uint32_t ComputedCrc(const Bytes& file);

void SetByte(Bytes* file, size_t at, unsigned char value);
void FlipBit(Bytes* file, size_t at, int bit);
void Truncate(Bytes* file, size_t size);
// The record count becomes every byte after the header.
void FixRecordCount(Bytes* file);
// The CRC becomes the one of the bytes the header counts.
void FixCrc(Bytes* file);
// Both, in that order: the header agrees with the whole file again.
void FixHeader(Bytes* file);

// The same edits on a file, read and written back whole.
void SetFileByte(const std::string& path, size_t at, unsigned char value);
void TruncateFile(const std::string& path, size_t size);

}  // namespace etabul::testing
