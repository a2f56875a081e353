// Inside the store module only: the writer's lock, the temporary files blobs are written to, and
// the verified read of one blob file. No other module includes this header.
#pragma once

#include <memory>
#include <string>

#include "base/fd.h"
#include "base/status.h"
#include "store/store.h"

namespace kestrold {

// The lock file of a writer, beside the fan-out directories: this prefix, then its token.
constexpr const char* kWriterPrefix = ".kestrold-writer.";

// A writer's claim on the temporaries that carry its token: a file beside the fan-out
// directories, locked for as long as the writer lives. A sweep can then tell a dead writer's
// leftovers from a live writer's work whatever pid namespace either runs in.
class WriterLock {
 public:
  WriterLock(std::string path, std::string token, Fd fd)
      : path_(std::move(path)), token_(std::move(token)), fd_(std::move(fd)) {}
  ~WriterLock();  // removes the lock file
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  const std::string& token() const { return token_; }

 private:
  std::string path_, token_;
  Fd fd_;
};

// What the store's writers share through the Store.
struct StoreWriters {
  // The lock that temporaries written now are named under: held for as long as anyone keeps it,
  // so the lock file exists only while its writer has temporaries. Safe from several threads.
  static Status writer(Store& store, std::shared_ptr<WriterLock>& out);
  // A fresh temporary name (a leaf, no directory) under the lock `w`.
  static std::string temp_leaf(Store& store, const WriterLock& w);
};

// Writes content to a fresh temporary file named `leaf` in dir, which is relative to the
// directory `at` and is created when missing. A flushed temporary is durable when this returns;
// otherwise a large one has its writeback started, so that the disk works while the next files
// are read and hashed and a later syncfs has little left to wait for. On failure the temporary
// is removed, and the Status names it after `shown`. tmp: its name relative to `at`; made_dir,
// when given, says whether dir had to be created (a pack may remove an empty one at any time).
Status write_temp(int at, const std::string& shown, const std::string& dir, const std::string& leaf,
                  const std::string& content, bool flush, std::string& tmp,
                  bool* made_dir = nullptr);

// write_temp for bytes that are those of the open file src, size of them: src itself is given the
// temporary name when it is an unnamed file of that file system; otherwise they are copied
// without passing through memory. Never flushed here.
Status write_temp_from(int at, const std::string& shown, const std::string& dir,
                       const std::string& leaf, int src, uint64_t size, std::string& tmp);

// Reads the file at `name` relative to `at` as a blob: never through a link, never a FIFO, and
// checked against the digest; the Status as Store::read gives it.
Status read_blob_at(int at, const std::string& name, const std::string& digest, std::string& out);

// Whether something exists at path.
Status exists_at(const std::string& path, bool& exists);

}  // namespace kestrold
