// A host that unloads the shared library while its background writes wait
// for files another process holds locked: six sessions each hand a batch
// to a background write, a child process holds every log file's lock, and
// the host closes the library and exits. The library's code must stay
// mapped while its threads run (the process used to crash once the unload
// wait ran out), and nothing waits much longer than the bounded exit wait.
// Usage: etabul_unload_host <libETabul.so> <data folder>; exit status 0
// when the host got through.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ETabul.h"

namespace {

using InitFn = TBL_HSESSION(ETABUL_CALL*)(const ETabulContext*);
using LogArgsFn = void(ETABUL_CALL*)(TBL_HSESSION, int32_t, const char*);
using FlushFn = int(ETABUL_CALL*)(TBL_HSESSION);

const int kSessions = 6;

template <typename Fn>
Fn Find(void* library, const char* name) {
  Fn fn = reinterpret_cast<Fn>(dlsym(library, name));
  if (fn == nullptr) {
    std::fprintf(stderr, "%s not found\n", name);
    std::exit(1);
  }
  return fn;
}

// A child that takes every log file's lock, says so through the pipe, and
// holds them until this process has ended (its end of the other pipe
// closes then).
pid_t LockEveryFile(const std::string& folder) {
  int ready[2], alive[2];
  if (pipe(ready) != 0 || pipe(alive) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    close(alive[0]);
    char byte = 0;
    const bool locked = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return locked ? pid : -1;
  }
  close(ready[0]);
  close(alive[1]);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) _exit(1);
  int held = 0;
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    const int fd = open((folder + "/" + name).c_str(), O_RDWR);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) ++held;
  }
  if (held != kSessions) _exit(1);
  char byte = 1;
  if (write(ready[1], &byte, 1) != 1) _exit(1);
  while (read(alive[0], &byte, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <libETabul.so> <data folder>\n", argv[0]);
    return 2;
  }
  setenv("XDG_DATA_HOME", argv[2], 1);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  InitFn init = Find<InitFn>(library, "TBL_Init");
  LogArgsFn logArgs = Find<LogArgsFn>(library, "TBL_LogArgs");
  FlushFn flush = Find<FlushFn>(library, "TBL_Flush");

  // Six sessions, six files, each with its header written.
  TBL_HSESSION sessions[kSessions];
  for (int i = 0; i < kSessions; ++i) {
    ETabulContext context;
    std::memset(&context, 0, sizeof context);
    context.cbSize = sizeof context;
    std::snprintf(context.szIdCode, sizeof context.szIdCode, "UNLOAD%d", i);
    sessions[i] = init(&context);
    if (sessions[i] == nullptr || flush(sessions[i]) != 1) return 1;
  }
  const pid_t locker = LockEveryFile(std::string(argv[2]) + "/Orlenn/Log");
  if (locker < 0) {
    std::fprintf(stderr, "could not lock the files\n");
    return 1;
  }
  // Each session hands a batch to a background write, which waits for its
  // file's lock; the writers are at it before the library is closed.
  for (int i = 0; i < kSessions; ++i) {
    for (int j = 0; j < 50; ++j) logArgs(sessions[i], j, "behind a locked file");
  }
  usleep(300 * 1000);
  dlclose(library);
  return 0;  // the library's exit wait runs now, bounded; the locker still holds the files
}
