#include "platform/env.h"

#include <atomic>

namespace etabul::platform {

namespace {

// The Env a test installed; null means the platform's own.
std::atomic<Env*> g_current{nullptr};

}  // namespace

Env* Env::Current() {
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : Default();
}

ScopedEnv::ScopedEnv(Env* env) : m_previous(g_current.exchange(env, std::memory_order_acq_rel)) {}

ScopedEnv::~ScopedEnv() { g_current.store(m_previous, std::memory_order_release); }

}  // namespace etabul::platform
