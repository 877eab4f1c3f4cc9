// The one bound on the memory of records waiting to be written, for the
// whole process: the encoded bytes of every record that is logged and not
// yet on disk or dropped, wherever it waits (a slot's buffer, a sealed
// batch in the write queue, a batch whose write failed and waits for the
// next try), snapshot values included. A record that would take the total
// past kMaxHeldBytes is dropped by its slot and counted there.
#pragma once

#include <cstdint>

namespace etabul {

constexpr uint64_t kMaxHeldBytes = 8u << 20;

// Counts bytes against the bound; false (nothing counted) when they do not
// fit under it.
bool ReserveHeldBytes(uint64_t bytes);
// Bytes that were counted are written or gone.
void ReleaseHeldBytes(uint64_t bytes);
// Bytes counted now (for tests and diagnostics).
uint64_t HeldBytes();

}  // namespace etabul
