/*
 * Sorts records by when, and equal ones by the order they were added, within a memory bound. Add
 * packs each record into m_buffer and notes it in m_index; when either is nearly full, Spill
 * writes them as one sorted run to a temporary file. The first call of Next ends the adding: it
 * hands the records out of memory if nothing was spilled, and otherwise merges the runs through a
 * heap. Texts of a record handed out lie in these buffers, so they are good until the next call.
 */
#include "record_sorter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace etabul::dump {

namespace {

// An entry: its size (u32, itself included), when (u64), seq (u64), file
// (u32), isError (u8), then the record's fields and texts.
constexpr size_t kEntryHead = 4 + 8 + 8 + 4 + 1;

// Entries are packed without alignment, hence memcpy. The byte order is the machine's own, as the
// same process reads them back.
template <typename T>
void Put(std::vector<char>& b, T v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}
void PutText(std::vector<char>& b, std::string_view text) {
  Put<uint32_t>(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}

// Has no bounds of its own: the entry must be whole in memory before it is read.
class Cursor {
 public:
  explicit Cursor(const char* p) : m_p(p) {}
  template <typename T>
  T Get() {
    T v;
    std::memcpy(&v, m_p, sizeof v);
    m_p += sizeof v;
    return v;
  }
  // A view into the entry, not a copy; it dies when the buffer is moved or refilled.
  std::string_view Text() {
    const uint32_t n = Get<uint32_t>();
    std::string_view text(m_p, n);
    m_p += n;
    return text;
  }

 private:
  const char* m_p;
};

// Mirrors Add field by field. Put takes its width from the record's member, so changing a member's
// type there means changing the Get here.
void Decode(const char* entry, uint64_t* when, uint64_t* seq, uint32_t* file, Record* r) {
  // Skips the size, which EntrySize reads.
  Cursor c(entry + 4);
  *when = c.Get<uint64_t>();
  *seq = c.Get<uint64_t>();
  *file = c.Get<uint32_t>();
  r->isError = c.Get<uint8_t>() != 0;
  if (r->isError) {
    ErrorRecord& e = r->error;
    e.offset = c.Get<uint64_t>();
    e.date = c.Get<uint32_t>();
    e.kind = c.Get<uint8_t>();
    e.id = c.Get<uint16_t>();
    e.text1 = c.Text();
    e.text2 = c.Text();
    e.text3 = c.Text();
    e.data = c.Text();
  } else {
    LogRecord& l = r->log;
    l.offset = c.Get<uint64_t>();
    l.date = c.Get<uint32_t>();
    l.usage = c.Get<uint16_t>();
    l.load = c.Get<uint16_t>();
    l.save = c.Get<uint16_t>();
    l.id = c.Get<int32_t>();
    l.value = c.Get<uint32_t>();
    l.contextKey = c.Get<uint16_t>();
    l.text = c.Text();
  }
}

// Runs are read back from anywhere in a file that may pass 2 GiB.
int Seek(FILE* file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET);
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

uint32_t EntrySize(const char* entry) {
  uint32_t n;
  std::memcpy(&n, entry, sizeof n);
  return n;
}

}  // namespace

// A sorted run in the temporary file, read back through a buffer of its own.
struct RecordSorter::Run {
  uint64_t next = 0;  // file offset of the bytes after the buffer
  // File offset just past the run's last byte; reading stops here, because the next run follows
  // directly.
  uint64_t end = 0;
  std::vector<char> buffer;
  size_t at = 0;  // of the head entry in buffer
  // Bytes of buffer that hold data; the vector itself may be larger.
  size_t filled = 0;
  // The head entry, decoded.
  uint64_t when = 0, seq = 0;
  uint32_t file = 0;
  Record record;
  bool Load(FILE* spill, size_t bufferBytes, std::string* error);
};

// False with *error left empty means the run is used up, so the caller must clear *error first.
bool RecordSorter::Run::Load(FILE* spill, size_t bufferBytes, std::string* error) {
  // The head entry must be whole in the buffer: keep what is left, read on.
  if (at > 0) std::memmove(buffer.data(), buffer.data() + at, filled - at);
  filled -= at;
  at = 0;
  // Fills the whole buffer, not just up to want, but stops at the run's end. Reading nothing is no
  // error here: the callers test filled afterwards.
  const auto readMore = [&](size_t want) {
    if (buffer.size() < want) buffer.resize(want);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size() - filled, end - next));
    if (n == 0) return true;
    // The runs share one file position, so each read must seek first.
    if (Seek(spill, next) != 0 || std::fread(buffer.data() + filled, 1, n, spill) != n) {
      *error = std::string("cannot read the temporary file: ") + std::strerror(errno);
      return false;
    }
    filled += n;
    next += n;
    return true;
  };
  if (filled < 4 && !readMore(std::max(bufferBytes, size_t{4}))) return false;
  if (filled < 4) return false;  // the run is done
  const uint32_t size = EntrySize(buffer.data());
  // An entry larger than the buffer makes it grow: with 4096 bytes read and an entry of 10000, the
  // buffer becomes 10000 and the other 5904 are read, if the run has them.
  if (filled < size && !readMore(std::max<size_t>(bufferBytes, size))) return false;
  if (filled < size) {
    *error = "the temporary file is cut short";
    return false;
  }
  // Decoded last, since the resizing and moving above would leave earlier views dangling.
  Decode(buffer.data(), &when, &seq, &file, &record);
  return true;
}

RecordSorter::RecordSorter(size_t memoryBytes) : m_memoryBytes(memoryBytes) {}

RecordSorter::~RecordSorter() {
  // Closing a file from tmpfile also deletes it.
  if (m_spill != nullptr) std::fclose(m_spill);
}

bool RecordSorter::Add(uint32_t file, uint64_t when, const Record& r, std::string* error) {
  // Buffer and index take their shares of the bound at once (three
  // quarters and one), so that neither grows by doubling past it.
  if (m_buffer.capacity() == 0) {
    // With a bound of 64 MiB, 48 MiB go to the buffer and 16 MiB to the index.
    m_buffer.reserve(std::max<size_t>(1, m_memoryBytes - m_memoryBytes / 4));
    m_index.reserve(std::max<size_t>(1, m_memoryBytes / 4 / sizeof(Index)));
  }
  const size_t at = m_buffer.size();
  // Room for the size, filled in below once the texts' lengths are known.
  Put<uint32_t>(m_buffer, 0);
  Put(m_buffer, when);
  Put(m_buffer, m_seq);
  Put(m_buffer, file);
  Put<uint8_t>(m_buffer, r.isError ? 1 : 0);
  if (r.isError) {
    const ErrorRecord& e = r.error;
    Put(m_buffer, e.offset);
    Put(m_buffer, e.date);
    Put(m_buffer, e.kind);
    Put(m_buffer, e.id);
    PutText(m_buffer, e.text1);
    PutText(m_buffer, e.text2);
    PutText(m_buffer, e.text3);
    PutText(m_buffer, e.data);
  } else {
    const LogRecord& l = r.log;
    Put(m_buffer, l.offset);
    Put(m_buffer, l.date);
    Put(m_buffer, l.usage);
    Put(m_buffer, l.load);
    Put(m_buffer, l.save);
    Put(m_buffer, l.id);
    Put(m_buffer, l.value);
    Put(m_buffer, l.contextKey);
    PutText(m_buffer, l.text);
  }
  const uint32_t size = static_cast<uint32_t>(m_buffer.size() - at);
  std::memcpy(m_buffer.data() + at, &size, sizeof size);
  // An offset, not a pointer, so it stays right if a long entry makes the buffer move. m_seq
  // advances here, after the entry was given the same number.
  m_index.push_back(Index{when, m_seq++, at});
  // Spilling at 63/64 of the capacity leaves a margin for the next entry; at 48 MiB that is 768
  // KiB. A longer entry still fits by growing the buffer.
  if (m_index.size() >= m_index.capacity() ||
      m_buffer.size() >= m_buffer.capacity() - m_buffer.capacity() / 64) {
    return Spill(error);
  }
  return true;
}

bool RecordSorter::Spill(std::string* error) {
  if (m_index.empty()) return true;
  if (m_spill == nullptr) {
    m_spill = std::tmpfile();
    if (m_spill == nullptr) {
      *error = std::string("cannot create a temporary file: ") + std::strerror(errno);
      return false;
    }
  }
  // Just the index is sorted; the entries stay in place and are written in its order. seq settles
  // ties, as std::sort alone does not keep the order of equals.
  std::sort(m_index.begin(), m_index.end(), [](const Index& a, const Index& b) {
    return a.when != b.when ? a.when < b.when : a.seq < b.seq;
  });
  auto run = std::make_unique<Run>();
  run->next = m_spilled;  // runs are written one after another, at the end
  for (const Index& i : m_index) {
    const uint32_t size = EntrySize(m_buffer.data() + i.at);
    if (std::fwrite(m_buffer.data() + i.at, 1, size, m_spill) != size) {
      *error = std::string("cannot write the temporary file: ") + std::strerror(errno);
      return false;
    }
    m_spilled += size;
  }
  run->end = m_spilled;
  m_runs.push_back(std::move(run));
  // clear keeps the capacity, so the next batch reuses the memory without a new reserve.
  m_buffer.clear();
  m_index.clear();
  return true;
}

bool RecordSorter::StartMerge(std::string* error) {
  m_merging = true;
  if (m_runs.empty()) {
    std::sort(m_index.begin(), m_index.end(), [](const Index& a, const Index& b) {
      return a.when != b.when ? a.when < b.when : a.seq < b.seq;
    });
    return true;
  }
  // The last, partly filled batch becomes a run too, so that Next has one kind of source to merge.
  if (!Spill(error)) return false;
  // Swapping frees the memory, which clear would not; the runs' buffers are about to take up the
  // bound.
  std::vector<char>().swap(m_buffer);
  std::vector<Index>().swap(m_index);
  // C demands a flush or a seek between writing and reading the same stream, and a full disk may
  // show up first here.
  if (std::fflush(m_spill) != 0) {
    *error = std::string("cannot write the temporary file: ") + std::strerror(errno);
    return false;
  }
  // The memory bound is shared by the runs' buffers.
  const size_t bufferBytes = std::max<size_t>(4096, m_memoryBytes / m_runs.size());
  // 64 MiB and 16 runs give buffers of 4 MiB. The floor of 4096 bytes comes before the bound when
  // there are very many runs.
  for (size_t i = 0; i < m_runs.size(); ++i) {
    error->clear();
    if (m_runs[i]->Load(m_spill, bufferBytes, error)) {
      m_heap.push_back(i);
    } else if (!error->empty()) {
      return false;
    }
  }
  return true;
}

// False with *error empty is the end of the records; with a text it is a failure.
bool RecordSorter::Next(uint32_t* file, Record* record, std::string* error) {
  error->clear();
  if (!m_merging && !StartMerge(error)) return false;
  if (m_runs.empty()) {
    if (m_next >= m_index.size()) return false;
    uint64_t when = 0, seq = 0;
    Decode(m_buffer.data() + m_index[m_next++].at, &when, &seq, file, record);
    return true;
  }
  // m_heap holds the runs that have a head; the head taken last is moved
  // on first, so that the record given before stays valid until now.
  const auto later = [this](size_t a, size_t b) {
    // Reversed on purpose: the standard heap keeps its greatest element in front, so "later"
    // brings the earliest there. With runs 1, 5 and 2, 3 the merge takes 1, 2, 3, 5.
    const Run& x = *m_runs[a];
    const Run& y = *m_runs[b];
    return x.when != y.when ? x.when > y.when : x.seq > y.seq;
  };
  if (m_taken != SIZE_MAX) {
    Run& run = *m_runs[m_taken];
    run.at += EntrySize(run.buffer.data() + run.at);
    const size_t bufferBytes = std::max<size_t>(4096, m_memoryBytes / m_runs.size());
    bool has = false;
    // The next entry is often whole in the buffer already and needs no reading. Its size may be
    // looked at only once four bytes are known to be there.
    if (run.filled - run.at >= 4 && run.filled - run.at >= EntrySize(run.buffer.data() + run.at)) {
      uint64_t when = 0, seq = 0;
      Decode(run.buffer.data() + run.at, &when, &seq, &run.file, &run.record);
      run.when = when;
      run.seq = seq;
      has = true;
    } else {
      has = run.Load(m_spill, bufferBytes, error);
      if (!has && !error->empty()) return false;
    }
    // A used-up run is not put back, so the heap shrinks until it is empty.
    if (has) {
      m_heap.push_back(m_taken);
      std::push_heap(m_heap.begin(), m_heap.end(), later);
    }
    m_taken = SIZE_MAX;
  } else if (!m_heaped) {
    std::make_heap(m_heap.begin(), m_heap.end(), later);
    m_heaped = true;
  }
  if (m_heap.empty()) return false;
  // The run leaves the heap until its next head is known, since changing its key inside would
  // break the heap's order.
  std::pop_heap(m_heap.begin(), m_heap.end(), later);
  m_taken = m_heap.back();
  m_heap.pop_back();
  *file = m_runs[m_taken]->file;
  *record = m_runs[m_taken]->record;
  return true;
}

}  // namespace etabul::dump
