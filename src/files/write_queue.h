// The write queue: every batch of records on its way to a log file passes
// through it, whether a slot hands it to the background or a flush writes
// it on the caller's thread.
//
// How it works (group commit with a leader and followers, as LevelDB's
// writer queue does it). One lock guards one queue of batches, oldest
// first. At most one writer, the leader, writes at a time, without the lock:
// it takes every batch queued so far (a round), writes those for one file
// together (one open, one folder scan, one header rewrite per group, each
// batch still succeeding or failing on its own) and then, under the lock,
// removes them, hands the results to the callers that wait and settles the
// background batches. A batch handed to the background is queued and, when
// no leader is at work, a writer thread is started for it; the host's
// thread never writes and never waits for the disk or another process. A
// caller that writes synchronously (a flush) queues its batch and waits:
// it becomes the leader itself when there is none, or when the leader
// hands over to it; the leader hands the queue to the oldest waiting
// caller, or to a writer thread when only background batches are left.
// Batches of one file reach it in queue order.
//
// Memory is bounded for the whole process: the encoded bytes of background
// batches not yet written, and of those that went back to their slot after
// a failed background write, count against kMaxHeldBytes. Past it, a batch handed
// to the background is dropped and counted on its slot. A background batch
// that fails goes back to the head of its slot's queue (order kept, no
// duplicates) unless its slot is gone, its folder is over its size cap (an
// intended refusal) or memory is past the bound; then it is dropped and
// counted.
//
// Lock order: the global file lock, then the queue's lock, then a slot lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ETabul.h"
#include "files/file_naming.h"
#include "files/records.h"

class CTabulFile;

// One batch of records with everything needed to write it.
class CTabulFileJob {
 public:
  CTabulFileJob();
  // Deletes the records it still owns.
  ~CTabulFileJob();
  CTabulFileJob(const CTabulFileJob&) = delete;
  CTabulFileJob& operator=(const CTabulFileJob&) = delete;

  ETabulContext m_context;
  // Records already encoded, written ahead of m_pPending: a background batch
  // is encoded when it is handed over, on the caller's thread, and a failed
  // one comes back to its slot in that form.
  std::vector<unsigned char> m_encoded;
  uint32_t m_nEncodedRecords;
  // Which hand-over of its slot this is (counted by the slot): what orders
  // batches that come back to it.
  uint64_t m_nGeneration;
  CTabulNode* m_pPending;
  // Folder of the file, without a trailing separator; empty when unknown
  // (every write then fails).
  std::string m_szFolder;
  etabul::SlotKind m_kind;
  uint32_t m_dwMaxLogSize;
  // The slot the records came from (null when none): where a failed
  // background batch goes back to, and where dropped records are counted.
  CTabulFile* m_pSlot;
  // Bytes of these records already counted against the memory bound (those
  // that went back to the slot after a failed background write).
  uint64_t m_nHeldBytes;
};

// Writes the job's records now, on the calling thread, behind the batches
// queued before it. True when there was nothing to write or every record
// and the header were written; false when the folder is over its cap or
// unknown, the path does not fit, the file cannot be opened or created, the
// batch would take the record count past 2^32 - 1, or any read or write
// failed (the header then still counts only what was there before). The job
// keeps its records either way.
bool WriteJob(CTabulFileJob* job);

// An empty job for StartBackgroundWrite: one that an earlier background
// batch used (see SpareJobs in write_queue.cpp), or a new one.
CTabulFileJob* NewBackgroundJob();

// Hands the job (which the queue then owns) to a background writer. Its
// records are encoded and freed here, so that their memory stays with the
// caller's thread. Never writes, and never waits for a write: see the top
// of this file for what happens when memory is past its bound or no thread
// can be started. Call it without holding a slot lock.
void StartBackgroundWrite(CTabulFileJob* job);

namespace etabul {

// The largest number of record bytes held for background writes in the
// whole process.
constexpr uint64_t kMaxHeldBytes = 8u << 20;

// Waits, up to timeoutMs, until no batch is queued or being written and no
// writer thread runs. True when none is left.
bool WaitForBackgroundWrites(uint32_t timeoutMs);
// Waits, up to timeoutMs, until no batch of the given slots is queued or
// being written. True when none is left.
bool WaitForSlotWrites(CTabulFile* const* slots, size_t count, uint32_t timeoutMs);
// Writes, on the calling thread, the background batches that wait because
// no writer thread could be started (a flush does). Nothing when a writer
// is at work or nothing waits.
void WriteWaitingBatches();
// The slot is being destroyed: its batches in the queue no longer refer to
// it.
void ForgetSlot(CTabulFile* slot);
// Bytes that were held for a retry are written or gone.
void ReleaseHeldBytes(uint64_t bytes);
// Batches queued and not in the round being written now, and the record
// bytes held against the bound (for tests and diagnostics).
uint32_t WaitingWriteCount();
uint64_t HeldBytes();

}  // namespace etabul
