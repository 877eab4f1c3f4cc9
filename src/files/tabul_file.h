// CTabulFile: one log file slot with its context copy, folder, size cap,
// pending queue and record builders.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/file_naming.h"
#include "files/records.h"
#include "platform/sync.h"

class CTabulFileJob;

namespace etabul {
void LockSlotsForFork();
void UnlockSlotsAfterFork(bool child);
}  // namespace etabul

class CTabulFile {
 public:
  static const uint32_t kDefaultMaxLogSize = 104857600u;

  CTabulFile(const ETabulContext& context, int bErrors, int bWeekly, uint32_t nThreshold);
  // Discards the pending records unwritten.
  virtual ~CTabulFile();
  CTabulFile(const CTabulFile&) = delete;
  CTabulFile& operator=(const CTabulFile&) = delete;

  // --- slot
  bool TakeJob(CTabulFileJob* job);
  bool FileExists();

  // --- queue
  void Enqueue(CTabulNode* record);
  void WriteAsync();
  bool Flush();
  void ResetContext(const ETabulContext& context);
  void ResetDB(const char* name, const unsigned char* id);

  // --- record builders
  void Log(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans, const char* text);
  void IncCounter(int32_t id, uint32_t value, const char* text);
  void SetValue(const char* name, uint32_t value);
  void Assert(int32_t id, const char* text1, const char* text2, const char* text3, uint64_t size,
              const unsigned char* data);

  // The end of a session: queues a log record like Log, but never hands the
  // queue to a background write, whatever its length; the caller flushes.
  void LogForFlush(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                   const char* text);
  // Puts the encoded records of a failed background write (taken from
  // *encoded) back at the head of the queue, ahead of what was queued since,
  // without starting a write; their heldBytes stay counted against the
  // memory bound until they are written or the slot goes.
  // generation is the job's: batches come back in the order they left.
  void TakeBack(std::vector<unsigned char>* encoded, uint32_t records, uint64_t generation,
                uint64_t heldBytes);
  // Records of this slot that were dropped (a failed background write that
  // could not go back, or memory past its bound).
  void CountDropped(uint32_t count);
  // The count of dropped records since the previous call, and starts again.
  uint32_t TakeDroppedCount();

  // Records pending now (for tests and diagnostics).
  uint32_t PendingCount();
  // Path of the file the slot would write now; empty when it cannot be
  // formed (unknown folder, path too long).
  std::string CurrentFilePath();

 private:
  void QueueLog(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans, uint32_t value,
                const char* text, bool mayHandOver = true);
  // Recomputes the log records' context key from m_context (under m_cs).
  void UpdateContextKey();
  // Appends a chain to the queue; the caller holds m_cs. When the queue has
  // reached the threshold, returns the job of the whole queue, which the
  // caller starts with StartBackgroundWrite once it holds no slot lock.
  // With mayHandOver false the queue just grows.
  CTabulFileJob* EnqueueLocked(CTabulNode* record, bool mayHandOver = true);

  ETabulContext m_context;
  etabul::SlotKind m_kind;
  uint32_t m_nThreshold;
  // Full path of the folder, no trailing separator; empty when unknown.
  std::string m_szFolder;
  uint32_t m_dwMaxLogSize;
  CTabulNode* m_pPending;
  etabul::platform::RecursiveLock m_cs;

  // Kept beside the chain so that Enqueue is O(1).
  CTabulNode* m_pTail;
  uint32_t m_nPending;
  // Key of this slot's log records, derived from m_context when it is set.
  uint16_t m_nContextKey;
  // Encodes the records a failed flush put back at the head of the chain
  // into a retry segment of that flush's generation.
  void EncodeRestoredLocked();
  // Inserts a retry segment by its generation (taking the bytes).
  void InsertRetryLocked(uint64_t generation, std::vector<unsigned char>* bytes, uint32_t records);

  // Records back after a failed write, in the order they first left the
  // queue (by the generation of their job): encoded segments, all ahead of
  // m_pPending, whose first m_nRestored records are those of the failed
  // flush of generation m_nRestoredGeneration. m_nPending counts them all.
  // The segments' bytes count against the process's memory bound. Under
  // m_cs.
  struct RetrySegment {
    uint64_t generation;
    std::vector<unsigned char> bytes;
    uint32_t records;
  };
  std::vector<RetrySegment> m_retry;
  uint32_t m_nRetryRecords;
  uint32_t m_nRestored;
  uint64_t m_nRestoredGeneration;
  uint64_t m_nGenerations;
  uint64_t m_nHeldBytes;
  std::atomic<uint32_t> m_nDropped;
  // The live slots, linked under the registry's lock (for fork()).
  CTabulFile* m_pPrevSlot;
  CTabulFile* m_pNextSlot;

  friend void etabul::LockSlotsForFork();
  friend void etabul::UnlockSlotsAfterFork(bool child);
};

namespace etabul {
// Around fork(): every live slot's lock is taken before it (after the
// write queue's) and given back after it. In the child the slots' pending
// records, which belong to the parent, are dropped.
void LockSlotsForFork();
void UnlockSlotsAfterFork(bool child);

// The context key of log records for a context: 0 without origin text, 1
// when dwOriginFixed is set, else from the MD5 of the origin (never 0 or 1).
uint16_t ContextKey(const ETabulContext& context);
}  // namespace etabul
