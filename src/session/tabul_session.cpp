// ETabul: one logging session. It owns the three file slots from Start to
// Stop, queues the session-start and session-end records, and flushes.
#include "ETabul.h"
#include "files/file_format.h"
#include "files/log_slot.h"
#include "files/write_queue.h"
#include "platform/env.h"

// The class constants, defined once so that they are exported with the class.
const unsigned int ETabul::k_nFileCount;
const unsigned int ETabul::k_nStatsIndex;
const unsigned int ETabul::k_nErrorsIndex;
const unsigned int ETabul::k_nSnapshotIndex;

namespace {

// Reserved ids of the session's own records.
using etabul::format::kSessionEndId;
using etabul::format::kSessionStartId;

// Pending-record threshold of the statistics and errors slots; the weekly
// snapshot slot's queue never starts a write by its length.
const uint32_t kThreshold = 50;
const uint32_t kNoThreshold = 0xFFFFFFFFu;

// From this many seconds on, a session's length is stored in hours.
const uint32_t kHoursFrom = 7200;

// How long Stop waits, in all, for everything of its three slots to reach
// the disk: the background writes and its own.
const uint64_t kStopWaitMs = 2000;

}  // namespace

ETabul::ETabul()
    : m_pFiles{nullptr, nullptr, nullptr},
      m_bStarted(false),
      m_bEnabled(true),
      m_dwStartTicks(0),
      m_dateStart() {
  ReadLogServiceOptions();
}

ETabul::~ETabul() {
  // No Stop: nothing more is queued or written, pending records go with
  // their slots.
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    delete m_pFiles[i];
    m_pFiles[i] = nullptr;
  }
}

ETabul& ETabul::operator=(const ETabul& other) {
  if (this == &other) return *this;
  // Copying slot pointers would make two sessions own (and delete) the same
  // slots, and overwriting ours would leak them: while either side holds a
  // slot, the target stays as it is.
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    if (m_pFiles[i] != nullptr || other.m_pFiles[i] != nullptr) return *this;
  }
  m_bStarted = other.m_bStarted;
  m_bEnabled = other.m_bEnabled;
  m_dwStartTicks = other.m_dwStartTicks;
  m_dateStart = other.m_dateStart;
  return *this;
}

bool ETabul::Start(const ETabulContext& context) {
  if (m_bStarted) Stop();
  // Slots left behind by a Start that ran out of memory half-way.
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    delete m_pFiles[i];
    m_pFiles[i] = nullptr;
  }

  m_pFiles[k_nStatsIndex] = new CTabulFile(context, 0, 0, kThreshold);
  m_pFiles[k_nErrorsIndex] = new CTabulFile(context, 1, 0, kThreshold);
  m_pFiles[k_nSnapshotIndex] = new CTabulFile(context, 0, 1, kNoThreshold);

  m_bStarted = true;
  m_dwStartTicks = etabul::platform::Env::Current()->TickCount();
  m_dateStart.SetNow();

  if (m_bEnabled) {
    m_pFiles[k_nStatsIndex]->Log(kSessionStartId, m_dateStart, ETabulTimeSpanSet(), nullptr);
  }
  return true;
}

bool ETabul::Stop() {
  bool result = true;
  if (m_bStarted) {
    const uint64_t deadline = etabul::SteadyMs() + kStopWaitMs;
    // Unsigned 32-bit difference: right across one wrap of the tick count.
    const uint32_t elapsedMs = etabul::platform::Env::Current()->TickCount() - m_dwStartTicks;
    const uint32_t seconds = elapsedMs / 1000u;
    // 2^32 ms are under 1200 hours, so either count fits in 16 bits.
    const ETabulTimeSpanSet spans =
        seconds < kHoursFrom
            ? ETabulTimeSpanSet(static_cast<unsigned short>(seconds), ETabulTimeSpan::Seconds)
            : ETabulTimeSpanSet(static_cast<unsigned short>(seconds / 3600u),
                                ETabulTimeSpan::Hours);
    if (m_bEnabled) {
      // Never through a background write: written below with the rest, and
      // a failure is Stop's to report.
      m_pFiles[k_nStatsIndex]->LogForFlush(kSessionEndId, m_dateStart, spans, nullptr);
    }
    // Every batch of the three slots, sealed before or now, is on disk
    // before Stop returns, or dropped and counted at the one deadline (a
    // host that returns from main right after Stop loses nothing unsaid; on
    // Windows the end of the process ends every other thread).
    // Logging turned off: what is pending goes with the slots, only what was
    // sealed before is waited for.
    result =
        etabul::WriteSlots(m_pFiles, k_nFileCount, deadline, etabul::AtDeadline::kDrop, m_bEnabled);
    for (unsigned int i = 0; i < k_nFileCount; ++i) {
      if (m_pFiles[i]->TakeDroppedCount() != 0) result = false;
    }
  }
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    delete m_pFiles[i];
    m_pFiles[i] = nullptr;
  }
  m_bStarted = false;
  return result;
}

bool ETabul::Flush() {
  // One bounded wait for the three slots together.
  bool result = etabul::WriteSlots(
      m_pFiles, k_nFileCount, etabul::SteadyMs() + etabul::kFlushWaitMs, etabul::AtDeadline::kKeep);
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    // Records dropped since the previous Flush (or the Start) make it fail
    // too: they are neither on disk nor queued.
    if (m_pFiles[i] != nullptr && m_pFiles[i]->TakeDroppedCount() != 0) result = false;
  }
  return result;
}

void ETabul::ResetContext(const ETabulContext& context) {
  if (!m_bStarted) return;
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    if (m_pFiles[i] != nullptr) m_pFiles[i]->ResetContext(context);
  }
}

void ETabul::ResetDB(const char* name, unsigned char* const id) {
  if (!m_bStarted) return;
  for (unsigned int i = 0; i < k_nFileCount; ++i) {
    if (m_pFiles[i] != nullptr) m_pFiles[i]->ResetDB(name, id);
  }
}

CTabulFile* ETabul::Stats() const { return m_bStarted ? m_pFiles[k_nStatsIndex] : nullptr; }

CTabulFile* ETabul::Errors() const { return m_bStarted ? m_pFiles[k_nErrorsIndex] : nullptr; }

CTabulFile* ETabul::Snapshot() const { return m_bStarted ? m_pFiles[k_nSnapshotIndex] : nullptr; }
