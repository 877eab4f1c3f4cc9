// The pool's threads on POSIX: detached pthreads that lower their own
// priority, and pthread_atfork.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "platform/thread_pool.h"

namespace etabul::platform {

namespace {

struct RawStart {
  ThreadFunction main;
  void* argument;
};

void* RawThreadMain(void* raw) {
  const RawStart start = *static_cast<RawStart*>(raw);
  delete static_cast<RawStart*>(raw);
  // Background work yields to everything else: the highest nice value, for
  // this thread only. (Never SCHED_IDLE: such a thread can starve for good.)
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  start.main(start.argument);
  return nullptr;
}

}  // namespace

bool StartLowPriorityThread(ThreadFunction main, void* argument) {
  RawStart* start = new (std::nothrow) RawStart{main, argument};
  if (start == nullptr) return false;
  bool started = false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attributes, &RawThreadMain, start) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) delete start;
  return started;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

bool ProcessIsEnding() { return false; }

}  // namespace etabul::platform
