// The one component that writes log-file bytes: opens or creates a file,
// checks its header, appends encoded batches of records behind what the
// header counts, carries the CRC on and rewrites the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ETabul.h"
#include "files/file_format.h"
#include "platform/env.h"
#include "platform/sync.h"

namespace etabul {

// The global file lock: one process-wide lock around every open, read and
// write of a log file, the existence test of a slot's file and a slot's
// destruction. Made when the library is loaded.
platform::RecursiveLock& GlobalFileLock();

// Whether the file at path holds a valid log-file header: a file without
// one holds no records (a header write that failed, say).
bool HasValidHeader(platform::Env* env, const std::string& path);

class LogAppender {
 public:
  // For the file at path; a new file gets the header of context (with the
  // errors flag as given).
  LogAppender(platform::Env* env, const std::string& path, const ETabulContext& context,
              bool errors);

  // Appends count batches that lie back to back in data (sizes[i] bytes
  // each), under the global file lock, with one opening of the file and,
  // when all goes well, one write of their bytes and one header rewrite.
  // Each batch counts in the header all or nothing, on its own and in order:
  // returns how many batches, from the first, are now counted. A batch that
  // does not fit (the disk, a file size limit, a count past 2^32 - 1) fails
  // with every batch behind it, and the header then counts exactly the
  // batches before it. 0 when the file cannot be opened, read or given a
  // header; *held (when given) then tells whether another process holds
  // the file, which is never waited for here.
  size_t Append(const unsigned char* data, const size_t* sizes, size_t count, bool* held = nullptr);

 private:
  // Opens the file and reads or writes its header into m_header; false when
  // nothing can be appended.
  bool Open(std::unique_ptr<platform::LogFile>* file, bool* held);

  platform::Env* m_env;
  const std::string& m_path;
  const ETabulContext& m_context;
  bool m_errors;
  unsigned char m_header[format::kHeaderSize];
};

}  // namespace etabul
