// ITabulSnapCounter and ETabulSnapCounter: the base a host derives its
// counters from. The counter points to its thread without a reference (the
// thread holds one to the counter), so no cycle forms.
#include "ETabul.h"

ITabulSnapCounter::~ITabulSnapCounter() {}

ETabulSnapCounter::ETabulSnapCounter(const ETabulSnapshotThread* thread)
    : ITabulUnknown(), ITabulSnapCounter(), ETabulUnknown(), m_pThread(thread) {}

// The counted part starts afresh (count 1, a lock of its own); only the
// thread pointer is copied.
ETabulSnapCounter::ETabulSnapCounter(const ETabulSnapCounter& other)
    : ITabulUnknown(other),
      ITabulSnapCounter(other),
      ETabulUnknown(other),
      m_pThread(other.m_pThread) {}

ETabulSnapCounter& ETabulSnapCounter::operator=(const ETabulSnapCounter& other) {
  m_pThread = other.m_pThread;
  return *this;
}

ETabulSnapCounter::~ETabulSnapCounter() {}

bool ETabulSnapCounter::MustStop() const { return m_pThread != nullptr && m_pThread->MustStop(); }
