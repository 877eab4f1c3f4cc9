// The event entry points of ETabul: Log and IncCounter queue on the
// statistics slot, a failed Assert queues on the errors slot and then writes
// every slot at once. All of them do nothing unless the session is started
// with logging on.
#include "ETabul.h"
#include "files/log_slot.h"

void ETabul::Log(int32_t id) { Log(id, static_cast<const char*>(nullptr)); }

void ETabul::Log(int32_t id, const char* text) {
  if (!IsLoggingEnabledA()) return;
  CTabulFile* stats = Stats();
  if (stats == nullptr) return;
  ETabulDate now;
  now.SetNow();
  stats->Log(id, now, ETabulTimeSpanSet(), text);
}

void ETabul::Log(int32_t id, const ETabulDictionnary& values) { Log(id, values.Compute()); }

void ETabul::Log(const ETabulDate& date, const ETabulTimeSpanSet& spans, int32_t id,
                 const char* text) {
  if (!IsLoggingEnabledA()) return;
  CTabulFile* stats = Stats();
  if (stats == nullptr) return;
  stats->Log(id, date, spans, text);
}

void ETabul::Log(const ETabulDate& date, const ETabulTimeSpanSet& spans, int32_t id,
                 const ETabulDictionnary& values) {
  Log(date, spans, id, values.Compute());
}

void ETabul::IncCounter(int32_t id) { IncCounter(id, 1u, static_cast<const char*>(nullptr)); }

void ETabul::IncCounter(int32_t id, const char* text) { IncCounter(id, 1u, text); }

void ETabul::IncCounter(int32_t id, const ETabulDictionnary& values) {
  IncCounter(id, 1u, values.Compute());
}

void ETabul::IncCounter(int32_t id, uint32_t value, const char* text) {
  if (!IsLoggingEnabledA()) return;
  CTabulFile* stats = Stats();
  if (stats == nullptr) return;
  stats->IncCounter(id, value, text);
}

void ETabul::IncCounter(int32_t id, uint32_t value, const ETabulDictionnary& values) {
  IncCounter(id, value, values.Compute());
}

void ETabul::Assert(bool condition, int32_t id, const char* text) {
  Assert(condition, id, text, nullptr, nullptr, 0, nullptr);
}

void ETabul::Assert(bool condition, int32_t id, const char* text1, const char* text2,
                    const char* text3, uint64_t size, const unsigned char* data) {
  if (condition) return;
  if (!IsLoggingEnabledA()) return;
  CTabulFile* errors = Errors();
  if (errors == nullptr) return;
  errors->Assert(id, text1, text2, text3, size, data);
  // Everything pending reaches the disk before the host goes on, within
  // one bounded wait; a failed write leaves the records queued for the next
  // attempt, and records dropped meanwhile are the host's next Flush to
  // report.
  CTabulFile* const slots[] = {Stats(), Errors(), Snapshot()};
  etabul::WriteSlots(slots, 3, etabul::SteadyMs() + etabul::kFlushWaitMs,
                     etabul::AtDeadline::kKeep);
}
