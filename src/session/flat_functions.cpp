// The flat TBL_ functions: thin wrappers over ETabul and ETabulDictionnary
// for hosts that cannot call class members. Their own work is creating and
// destroying the objects and adapting a context record of any stated size.
// A null session or dictionary handle never crashes: the call does nothing
// and returns 0 or null.
#include <cstdint>
#include <cstring>

#include "ETabul.h"

namespace {

// A private 446-byte record holding the first min(cbSize, 446) bytes of the
// caller's, zeros after them. Nothing of the caller's record is read beyond
// its size field and the bytes it declares. A null record counts as size 0.
void AdaptContext(const ETabulContext* context, ETabulContext* adapted) {
  // Zeroing comes first, so that the fields a shorter record does not cover read as zero after the
  // copy.
  std::memset(static_cast<void*>(adapted), 0, sizeof *adapted);
  // A null record returns before the copy and so keeps this full size.
  adapted->cbSize = sizeof *adapted;
  if (context == nullptr) return;
  uint32_t size = 0;
  // Copied rather than read through the pointer, so the host's record needs no particular
  // alignment. These four bytes are read whatever size they state, so a record that is not null
  // must have at least that many.
  std::memcpy(&size, context, sizeof size);
  // A stated size of 100 copies 100 bytes and leaves the other 346 zero; a stated 1000 copies only
  // 446, so the private record cannot overflow.
  const size_t n = size < sizeof *adapted ? size : sizeof *adapted;
  std::memcpy(static_cast<void*>(adapted), context, n);
}

// The caller's date, copied; a missing one is the no-date value (all zero).
class DateOf {
 public:
  explicit DateOf(const ETabulDate* date) : m_date() {
    if (date != nullptr) m_date = *date;
  }
  // The reference points into this object. A temporary DateOf in an argument list lives until the
  // whole call has ended, which is long enough for Log; binding the result to a named reference
  // would leave it dangling.
  operator const ETabulDate&() const { return m_date; }

 private:
  ETabulDate m_date;
};

// All three are plain shorts, so swapped arguments would compile unnoticed: keep the order usage,
// load, save.
ETabulTimeSpanSet Spans(short usage, short load, short save) {
  return ETabulTimeSpanSet(ETabulTimeSpan(usage), ETabulTimeSpan(load), ETabulTimeSpan(save));
}

}  // namespace

extern "C" {

// --- session

ETABUL_API TBL_HSESSION ETABUL_CALL TBL_Init(const ETabulContext* context) {
  ETabul* session = new ETabul();
  ETabulContext adapted;
  AdaptContext(context, &adapted);
  // The result of Start is dropped: the host gets a handle even when it is false, and must still
  // give it back through TBL_Exit.
  session->Start(adapted);
  return session;
}

ETABUL_API void ETABUL_CALL TBL_Exit(TBL_HSESSION session) {
  if (session == nullptr) return;
  // The session is stopped while the object is still whole, and whatever Stop returns, the handle
  // is dead afterwards.
  session->Stop();
  delete session;
}

ETABUL_API int ETABUL_CALL TBL_Flush(TBL_HSESSION session) {
  if (session == nullptr) return 0;
  // A zero covers both a flush that returned false and a null session.
  return session->Flush() ? 1 : 0;
}

ETABUL_API int ETABUL_CALL TBL_Reset(TBL_HSESSION session, const ETabulContext* context) {
  if (session == nullptr) return 0;
  ETabulContext adapted;
  AdaptContext(context, &adapted);
  session->ResetContext(adapted);
  // One means only that the call was passed on, as ResetContext returns nothing to report.
  return 1;
}

ETABUL_API int ETABUL_CALL TBL_ResetDB(TBL_HSESSION session, const char* name, unsigned char* id) {
  if (session == nullptr) return 0;
  session->ResetDB(name, id);
  return 1;
}

// --- events

ETABUL_API void ETABUL_CALL TBL_Log(TBL_HSESSION session, int32_t id) {
  if (session == nullptr) return;
  session->Log(id);
}

ETABUL_API void ETABUL_CALL TBL_LogArgs(TBL_HSESSION session, int32_t id, const char* text) {
  if (session == nullptr) return;
  session->Log(id, text);
}

ETABUL_API void ETABUL_CALL TBL_LogDictionnary(TBL_HSESSION session, int32_t id,
                                               TBL_HDICTIONNARY values) {
  // A null dictionary drops the whole event instead of logging it without text, whereas the text
  // variants pass a null text on.
  if (session == nullptr || values == nullptr) return;
  session->Log(id, values->Compute());
}

ETABUL_API void ETABUL_CALL TBL_LogDateArgs(TBL_HSESSION session, const ETabulDate* date,
                                            short usage, int32_t id, const char* text) {
  if (session == nullptr) return;
  // A missing date goes on as the no-date value and is not replaced by the current time, which is
  // what TBL_Log uses. Only the usage span is given here; the set's one-argument constructor
  // decides the other two.
  session->Log(DateOf(date), ETabulTimeSpanSet(usage), id, text);
}

ETABUL_API void ETABUL_CALL TBL_LogDateDictionnary(TBL_HSESSION session, const ETabulDate* date,
                                                   short usage, int32_t id,
                                                   TBL_HDICTIONNARY values) {
  if (session == nullptr || values == nullptr) return;
  session->Log(DateOf(date), ETabulTimeSpanSet(usage), id, values->Compute());
}

ETABUL_API void ETABUL_CALL TBL_LogDurationsArgs(TBL_HSESSION session, const ETabulDate* date,
                                                 short usage, short load, short save, int32_t id,
                                                 const char* text) {
  if (session == nullptr) return;
  // Both temporaries, the date and the set of spans, last until Log returns.
  session->Log(DateOf(date), Spans(usage, load, save), id, text);
}

ETABUL_API void ETABUL_CALL TBL_LogDurationsDictionnary(TBL_HSESSION session,
                                                        const ETabulDate* date, short usage,
                                                        short load, short save, int32_t id,
                                                        TBL_HDICTIONNARY values) {
  if (session == nullptr || values == nullptr) return;
  session->Log(DateOf(date), Spans(usage, load, save), id, values->Compute());
}

ETABUL_API void ETABUL_CALL TBL_IncCounterArgs(TBL_HSESSION session, int32_t id, const char* text) {
  if (session == nullptr) return;
  // Adds one, just as the IncCounter overload without a value does.
  session->IncCounter(id, 1u, text);
}

ETABUL_API void ETABUL_CALL TBL_IncCounterDictionnary(TBL_HSESSION session, int32_t id,
                                                      TBL_HDICTIONNARY values) {
  // Without a dictionary nothing is counted, not even the plain increment.
  if (session == nullptr || values == nullptr) return;
  session->IncCounter(id, 1u, values->Compute());
}

ETABUL_API void ETABUL_CALL TBL_IncCounterValueArgs(TBL_HSESSION session, int32_t id,
                                                    uint32_t value, const char* text) {
  if (session == nullptr) return;
  // The value is passed on as given, zero included.
  session->IncCounter(id, value, text);
}

ETABUL_API void ETABUL_CALL TBL_IncCounterValueDictionnary(TBL_HSESSION session, int32_t id,
                                                           uint32_t value,
                                                           TBL_HDICTIONNARY values) {
  if (session == nullptr || values == nullptr) return;
  session->IncCounter(id, value, values->Compute());
}

ETABUL_API void ETABUL_CALL TBL_Assert(TBL_HSESSION session, int condition, int32_t id,
                                       const char* text) {
  if (session == nullptr) return;
  // Any nonzero condition holds, so 2 or -1 records nothing. Zero queues the error and then writes
  // all slots before returning, so a failed assertion can keep the host waiting for a while.
  session->Assert(condition != 0, id, text);
}

ETABUL_API void ETABUL_CALL TBL_AssertFile(TBL_HSESSION session, int condition, int32_t id,
                                           const char* text1, const char* text2, const char* text3,
                                           uint64_t size, const unsigned char* data) {
  if (session == nullptr) return;
  // When the condition holds, Assert returns before it looks at the texts or the data.
  session->Assert(condition != 0, id, text1, text2, text3, size, data);
}

// --- dictionaries

ETABUL_API TBL_HDICTIONNARY ETABUL_CALL TBL_AllocDictionnary(void) {
  // The host owns the dictionary and must return it through TBL_FreeDictionnary, so that it is
  // deleted by the same module that made it.
  return new ETabulDictionnary();
}

ETABUL_API void ETABUL_CALL TBL_SetValue(TBL_HDICTIONNARY values, const char* key,
                                         const char* value) {
  if (values == nullptr) return;
  values->SetValue(key, value);
}

// Deleting null does nothing, so this needs no check of its own.
ETABUL_API void ETABUL_CALL TBL_FreeDictionnary(TBL_HDICTIONNARY values) { delete values; }

ETABUL_API uint32_t ETABUL_CALL TBL_GetVersion(void) {
  // Major starts at bit 16, minor at bit 8 and patch at bit 0, so 2.3.4 would give 0x00020304.
  // Results compare in version order as long as minor and patch stay below 256; a larger one would
  // spill into the field above it.
  return static_cast<uint32_t>(ETABUL_VERSION_MAJOR) << 16 |
         static_cast<uint32_t>(ETABUL_VERSION_MINOR) << 8 |
         static_cast<uint32_t>(ETABUL_VERSION_PATCH);
}

}  // extern "C"
