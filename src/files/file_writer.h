// Appends batches of records to log files, under one process-wide lock.
#pragma once

#include <cstdint>
#include <string>

#include "ETabul.h"
#include "files/records.h"
#include "platform/sync.h"

// One batch of records with everything needed to write it.
class CTabulFileJob {
 public:
  CTabulFileJob();
  // Deletes the records it still owns.
  ~CTabulFileJob();
  CTabulFileJob(const CTabulFileJob&) = delete;
  CTabulFileJob& operator=(const CTabulFileJob&) = delete;

  ETabulContext m_context;
  CTabulNode* m_pPending;
  // Folder of the file, without a trailing separator; empty when unknown
  // (every write then fails).
  std::string m_szFolder;
  int m_bErrors;
  int m_bWeekly;
  uint32_t m_dwMaxLogSize;
};

// Appends the job's records to its file. True when there was nothing to
// write or every record and the header were written; false when the folder
// is over its cap or unknown, the path does not fit, the file cannot be
// opened or created, the batch would take the record count past 2^32 - 1,
// or any read or write failed (the header then still counts only what was
// there before). The job keeps its records either way.
bool WriteJob(CTabulFileJob* job);

// Thread routine of a background write: owns the job, writes it and deletes
// it with its records, whatever the result.
void WriteJobThread(void* job);

// Starts a background write of the job, which it then owns. Written
// synchronously on the calling thread when no thread can be started, or when
// 16 batches already wait for their background writers (and dropped if that
// write fails, as a failed background write is). Call it without holding a
// slot lock.
void StartBackgroundWrite(CTabulFileJob* job);

namespace etabul {
// The global file lock: guards every log-file access within the process.
platform::RecursiveLock& GlobalFileLock();
// Waits, up to timeoutMs, until no background write is running. True when
// none is left.
bool WaitForBackgroundWrites(uint32_t timeoutMs);
// Batches waiting for the writer of groups now, not counting the round being
// written (for tests and diagnostics).
uint32_t WaitingWriteCount();
}  // namespace etabul
