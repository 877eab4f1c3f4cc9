// ETabulSnapshot: named values queued on the session's weekly snapshot slot,
// and ETabul::AllocSnapshot, which hands snapshots out once a week.
#include "ETabul.h"
#include "files/log_slot.h"

ETabulSnapshot::ETabulSnapshot(CTabulFile* file) : m_pFile(file) {}

ETabulSnapshot::~ETabulSnapshot() {
  // What is still pending goes to a background write; with nothing pending
  // nothing is started.
  if (m_pFile != nullptr) m_pFile->WriteAsync();
}

void ETabulSnapshot::SetValue(const char* name, uint64_t value) {
  // A record's value field holds 32 bits: the high half is dropped.
  if (m_pFile != nullptr) m_pFile->SetValue(name, static_cast<uint32_t>(value));
}

void ETabulSnapshot::Flush() {
  // A failed write leaves the values queued on the slot; nothing to report.
  if (m_pFile != nullptr) m_pFile->Flush();
}

ETabulSnapshot* ETabul::AllocSnapshot(bool force) {
  // Off, or not started: no snapshot.
  if (!IsLoggingEnabledA()) return nullptr;
  CTabulFile* slot = Snapshot();
  if (slot == nullptr) return nullptr;
  // Once a week: this week's file, once written, refuses further snapshots
  // unless the caller insists.
  if (!force && slot->FileExists()) return nullptr;
  return new ETabulSnapshot(slot);
}
