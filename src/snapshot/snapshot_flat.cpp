// The flat snapshot functions: thin wrappers over ETabul::AllocSnapshot,
// ETabulSnapshot::SetValue and Release. A null handle does nothing.
#include "ETabul.h"

extern "C" {

ETABUL_API TBL_HSNAPSHOT ETABUL_CALL TBL_AllocSnapshot(TBL_HSESSION session, int force) {
  if (session == nullptr) return nullptr;
  return session->AllocSnapshot(force != 0);
}

ETABUL_API void ETABUL_CALL TBL_SetSnapshotValue(TBL_HSNAPSHOT snapshot, const char* name,
                                                 uint32_t value) {
  if (snapshot == nullptr) return;
  snapshot->SetValue(name, static_cast<uint64_t>(value));
}

ETABUL_API uint32_t ETABUL_CALL TBL_FreeSnapshot(TBL_HSNAPSHOT snapshot) {
  if (snapshot == nullptr) return 0;
  return snapshot->Release();
}

}  // extern "C"
