// The write queue: every sealed batch of records on its way to a log file
// passes through it.
//
// How the write path works. A slot (log_slot.h) encodes each record into
// its own buffer as it is logged, under the slot's lock, and at its
// threshold seals the buffer as a batch (batch.h): the bytes, the record
// count, the file's path and header fields as the slot's context says at
// that moment, and a sequence number of the slot. It hands the batch to
// this queue while it still holds its lock, so the batches of one slot
// enter the queue in the order they were sealed; the slot's next records go
// into a spare buffer. The queue keeps one list of batches per file, oldest
// first, and writes a file's batches from the head only: a batch whose
// write fails stays at the head, with the path and context it was sealed
// with, and the batches behind it wait for it. Nothing ever goes back into
// a slot, and the queue never calls or locks a slot: what became of a
// batch (written, or dropped and counted on its BatchOwner) is what the
// slot and its callers read.
//
// One writer at a time, the leader, writes. Handing a batch over starts a
// writer thread when no leader is at work, so the host's thread neither
// writes nor waits; a slot starts it once its lock is let go, so that the
// host's other threads never wait for a thread's start. A caller that wants
// its batches on disk (Flush, Stop, ResetContext, the unload) waits on the
// queue's condition until a deadline, and leads itself when no leader is at
// work (no writer thread could be started, say). The leader takes a file's
// batches under the queue's lock, marks them as being written, and writes
// them without it; only the global file lock is held, around the I/O itself.
// A file that another process holds is never waited for with a lock held:
// the leader tries it again 10 ms later and meanwhile writes other files or
// sleeps on the condition. It gives up on a held file when the later of two
// times has passed: 2 s after a batch for it was last handed over, and the
// deadline of a caller waiting for one of its batches. A caller whose
// deadline passes finds its batches still queued: Flush leaves them there
// and reports false; Stop takes them out, counts them as dropped and reports
// false, without waiting for a write under way: the batches of that write
// stay the leader's until it ends, marked as given up.
//
// Memory is bounded by memory_bound.h: a batch's bytes stay counted until
// the batch is written or dropped.
//
// Lock order: a slot's lock, then the queue's. The global file lock and
// the spare buffers' lock are never taken with the queue's lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/batch.h"

namespace etabul {

// Hands a sealed batch to the queue, which then owns it. Called with the
// slot's lock held; never writes and never waits. A writer thread is started
// when none is at work, unless the caller is about to wait for the batch
// (startWriter false) and so writes it itself.
void QueueBatch(Batch* batch, bool startWriter = true);
// As QueueBatch, but a writer thread to be started is left to the caller:
// true when it must call StartOwedWriter, once it let its lock go.
bool HandOverBatch(Batch* batch, bool startWriter);
void StartOwedWriter();
// The owner's batches that wait after a failed write are tried again, by a
// writer thread.
void RetryBatches(const BatchOwner* owner);

// The batches of one owner that a caller waits for: those it sealed up to
// and with sequence.
struct OwnerMark {
  const BatchOwner* owner;
  uint64_t sequence;
};

// What becomes of the batches still queued when the deadline passes.
enum class AtDeadline { kKeep, kDrop };

// Milliseconds of a steady clock: the time deadlines are given in.
uint64_t SteadyMs();

// Waits until every batch of the marks is written, or has failed since the
// call and is no longer being retried, or the deadline (SteadyMs) passes.
// True when all of them are on disk: none is left in the queue and none was
// dropped meanwhile. With kDrop, those left at the end are taken out and
// counted as dropped on their owners.
bool WaitForBatches(const OwnerMark* marks, size_t count, uint64_t deadline, AtDeadline what);

// Waits, up to timeoutMs, until no writer is at work and nothing is due to
// be written. True when so (failed batches may still wait in the queue).
bool WaitForBackgroundWrites(uint32_t timeoutMs);
// Batches in the queue that are not being written (for tests and
// diagnostics).
uint32_t WaitingWriteCount();
// Records of the owner's batches in the queue, being written or not.
uint32_t QueuedRecords(const BatchOwner* owner);

}  // namespace etabul
