// CTabulFile: one log file slot of a session (statistics, errors or the
// weekly snapshot file). It encodes each record into its own buffer as it
// is logged, seals the buffer as a batch at its threshold and hands the
// batch to the write queue (write_queue.h, which describes the scheme).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ETabul.h"
#include "files/batch.h"
#include "files/file_naming.h"
#include "files/records.h"
#include "files/write_queue.h"
#include "platform/sync.h"

class CTabulFile {
 public:
  // The folder's size cap when the machine sets none.
  static const uint32_t kDefaultMaxLogSize = 104857600u;

  CTabulFile(const ETabulContext& context, int bErrors, int bWeekly, uint32_t nThreshold);
  // Pending records that were never sealed go unwritten; sealed batches
  // stay in the write queue and are written.
  virtual ~CTabulFile();
  CTabulFile(const CTabulFile&) = delete;
  CTabulFile& operator=(const CTabulFile&) = delete;

  // Whether this slot's file now holds a valid header (a file without one
  // holds no records).
  bool FileExists();

  // Seals what is pending and hands it to a background write.
  void WriteAsync();
  // Seals what is pending and waits, a bounded time, for this slot's
  // batches: true when all of them are on disk. What failed stays queued
  // for a later try.
  bool Flush();
  // Seals what is pending under the old context (those records go to the
  // old file), then takes the new one, and waits a bounded time for the
  // old batches.
  void ResetContext(const ETabulContext& context);
  void ResetDB(const char* name, const unsigned char* id);

  // --- records
  void Log(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans, const char* text);
  void IncCounter(int32_t id, uint32_t value, const char* text);
  void SetValue(const char* name, uint32_t value);
  void Assert(int32_t id, const char* text1, const char* text2, const char* text3, uint64_t size,
              const unsigned char* data);
  // Encodes a record made elsewhere (its text as it is) like any other:
  // sealed at the threshold.
  void Append(const CTabulNode& record);
  // The end of a session: encodes a log record like Log, but never seals
  // at the threshold; the caller seals.
  void LogForFlush(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans,
                   const char* text);

  // Seals what is pending and hands it to the write queue; returns the mark
  // of every batch this slot sealed so far. With background false the
  // caller is about to wait for it and writes it itself.
  etabul::OwnerMark Seal(bool background = true);
  // The mark of every batch sealed so far, sealing nothing.
  etabul::OwnerMark Mark();
  // The count of records dropped since the previous call, and starts again.
  uint32_t TakeDroppedCount();

  // The file the slot writes now, as a batch sealed now would carry it.
  std::shared_ptr<const etabul::FileTarget> Target();
  // Records pending now, and their encoded bytes (for tests and diagnostics).
  uint32_t PendingCount();
  // Records of this slot not yet on disk nor dropped: pending here, or
  // sealed and waiting in the write queue.
  uint32_t UnwrittenCount();
  std::vector<unsigned char> PendingBytes();
  // Path of the file the slot would write now; empty when it cannot be
  // formed (unknown folder, path too long).
  std::string CurrentFilePath();

 private:
  // Appends a log record (text already UTF-8, cut here); the caller holds
  // m_cs. Seals at the threshold when mayHandOver.
  void AppendLogLocked(int32_t id, uint32_t date, const ETabulTimeSpanSet& spans, uint32_t value,
                       const unsigned char* utf8, size_t length, bool mayHandOver);
  void QueueLog(int32_t id, const ETabulDate& date, const ETabulTimeSpanSet& spans, uint32_t value,
                const char* text, bool mayHandOver);
  // Seals the buffer as a batch for the write queue (under m_cs).
  void SealLocked(bool background = true);
  // The file target for the context now (under m_cs); the weekly slot's
  // follows the calendar.
  const std::shared_ptr<const etabul::FileTarget>& TargetLocked();
  // After a change of m_context (under m_cs).
  void ContextChangedLocked();

  // Holds the slot's lock; a writer thread that a sealing asked for under
  // it is started once the lock is let go.
  class Guard {
   public:
    explicit Guard(CTabulFile& slot) : m_slot(slot) { m_slot.m_cs.Enter(); }
    ~Guard() {
      const bool start = m_slot.m_bWriterOwed;
      m_slot.m_bWriterOwed = false;
      m_slot.m_cs.Leave();
      if (start) etabul::StartOwedWriter();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CTabulFile& m_slot;
  };

  ETabulContext m_context;
  etabul::SlotKind m_kind;
  uint32_t m_nThreshold;
  // Full path of the folder, no trailing separator; empty when unknown.
  std::string m_szFolder;
  uint32_t m_dwMaxLogSize;
  etabul::platform::RecursiveLock m_cs;

  // Under m_cs: the pending records, encoded, and their count; the offset
  // of the first pending log record of each id (where a counter
  // increment merges); the key of log records under m_context; the file.
  std::vector<unsigned char> m_buffer;
  uint32_t m_nPending;
  std::vector<std::pair<int32_t, uint32_t>> m_ids;
  uint16_t m_nContextKey;
  std::shared_ptr<const etabul::FileTarget> m_target;
  uint64_t m_nSequence;
  std::shared_ptr<etabul::BatchOwner> m_owner;
  // A sealing handed a batch over and the writer is to be started.
  bool m_bWriterOwed;

  // The live slots, linked under the registry's lock (for fork()).
  CTabulFile* m_pPrevSlot;
  CTabulFile* m_pNextSlot;
  friend struct SlotRegistry;
};

namespace etabul {
// Seals the slots' pending records and waits, until deadline (SteadyMs),
// for every batch they sealed (seal false: seals nothing, waits for what
// they sealed before). True when all of them are on disk; with
// kDrop what is left at the deadline is dropped and counted (and the
// result is false).
bool WriteSlots(CTabulFile* const* slots, size_t count, uint64_t deadline, AtDeadline what,
                bool seal = true);
// The wait of Flush and ResetContext.
constexpr uint64_t kFlushWaitMs = 2000;

// The context key of log records for a context: 0 without origin text, 1
// when dwOriginFixed is set, else from the MD5 of the origin (never 0 or 1).
uint16_t ContextKey(const ETabulContext& context);
}  // namespace etabul
