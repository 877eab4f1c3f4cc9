// Records of many files in one date order, in bounded memory, as sort(1)
// does it: records are copied into a buffer; when the buffer is full it is
// sorted and written to a temporary file as one sorted run, and at the end
// the runs are merged. Only the temporary file is open while the records
// come back, so the number of log files does not bound anything. Records of
// one date keep the order they were added in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "log_reader.h"

namespace etabul::dump {

// Memory the buffer may take before a run is written out.
constexpr size_t kSortMemoryBytes = size_t{32} << 20;

class RecordSorter {
 public:
  explicit RecordSorter(size_t memoryBytes = kSortMemoryBytes);
  ~RecordSorter();
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;

  // A copy of record, of the file numbered file, to come back at its place
  // by when. False (with *error) when a run cannot be written.
  bool Add(uint32_t file, uint64_t when, const Record& record, std::string* error);
  // After the last Add: the records in order. The record's views stay valid
  // until the next call. False at the end, or on a read error (*error set).
  bool Next(uint32_t* file, Record* record, std::string* error);
  // Runs written to the temporary file so far.
  size_t runs() const { return m_runs.size(); }

 private:
  struct Index {
    uint64_t when;
    uint64_t seq;
    size_t at;  // in m_buffer
  };
  struct Run;
  bool Spill(std::string* error);
  bool StartMerge(std::string* error);

  size_t m_memoryBytes;
  uint64_t m_seq = 0;
  std::vector<char> m_buffer;
  std::vector<Index> m_index;
  FILE* m_spill = nullptr;  // the temporary file, removed when closed
  uint64_t m_spilled = 0;   // bytes written to it
  std::vector<std::unique_ptr<Run>> m_runs;
  bool m_merging = false;
  size_t m_next = 0;           // into m_index, when nothing was spilled
  std::vector<size_t> m_heap;  // runs by their head
  bool m_heaped = false;
  size_t m_taken = SIZE_MAX;  // the run whose head was given last
};

}  // namespace etabul::dump
