// ETabulTimeSpan and ETabulTimeSpanSet: 16-bit durations, seconds when
// positive, minus a count of hours when negative, stored in files unchanged.
#include <cstdint>
#include <cstring>

#include "ETabul.h"

namespace {

// The 16 bits as a signed number, two's complement.
short FromBits(uint16_t bits) {
  return static_cast<short>(bits >= 0x8000u ? static_cast<int>(bits) - 0x10000
                                            : static_cast<int>(bits));
}

}  // namespace

ETabulTimeSpan::ETabulTimeSpan() : m_nSpan(0) {}

ETabulTimeSpan::ETabulTimeSpan(short span) : m_nSpan(span) {}

ETabulTimeSpan::ETabulTimeSpan(unsigned short count, Unit unit) : m_nSpan(0) {
  // Read the unit's bits rather than the enumeration value: a host may pass
  // any number here, and every value but Hours means seconds.
  int raw = 0;
  static_assert(sizeof(unit) <= sizeof(raw), "Unit fits an int");
  std::memcpy(&raw, &unit, sizeof(unit));
  if (raw == static_cast<int>(Hours)) {
    m_nSpan = FromBits(static_cast<uint16_t>(0x10000u - count));
  } else {
    m_nSpan = FromBits(count);
  }
}

ETabulTimeSpan::~ETabulTimeSpan() {}

ETabulTimeSpan& ETabulTimeSpan::operator=(const ETabulTimeSpan& other) {
  m_nSpan = other.m_nSpan;
  return *this;
}

unsigned short ETabulTimeSpan::AsOffset() const { return static_cast<unsigned short>(m_nSpan); }

ETabulTimeSpanSet::ETabulTimeSpanSet() {}

ETabulTimeSpanSet::ETabulTimeSpanSet(short usage) : m_usage(usage) {}

ETabulTimeSpanSet::ETabulTimeSpanSet(unsigned short count, ETabulTimeSpan::Unit unit)
    : m_usage(count, unit) {}

ETabulTimeSpanSet::ETabulTimeSpanSet(const ETabulTimeSpan& usage) { m_usage = usage; }

ETabulTimeSpanSet::ETabulTimeSpanSet(const ETabulTimeSpan& usage, const ETabulTimeSpan& load,
                                     const ETabulTimeSpan& save) {
  m_usage = usage;
  m_load = load;
  m_save = save;
}

ETabulTimeSpanSet::~ETabulTimeSpanSet() {}

ETabulTimeSpanSet& ETabulTimeSpanSet::operator=(const ETabulTimeSpanSet& other) {
  m_usage = other.m_usage;
  m_load = other.m_load;
  m_save = other.m_save;
  return *this;
}

const ETabulTimeSpan& ETabulTimeSpanSet::Usage() const { return m_usage; }
const ETabulTimeSpan& ETabulTimeSpanSet::Load() const { return m_load; }
const ETabulTimeSpan& ETabulTimeSpanSet::Save() const { return m_save; }
