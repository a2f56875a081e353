// The blob store: every distinct content once, as a file named by its digest at root/xx/<digest>
// (xx the digest's first two characters). store uses only base.
//
// Invariants: a file under a blob's final name is always the complete blob. Writes go to a
// temporary name beside it (kTempPrefix, the writer's token, a counter) and are renamed into
// place once durable; a writer holds a lock file (.kestrold-writer.<token>) beside the fan-out
// directories for as long as it has temporaries, so that a sweep can tell a dead writer's
// leftovers from a live writer's work. Every read checks the bytes against the name. The index
// decides which blobs are wanted; the store only keeps them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrold {

class Store {
 public:
  // Creates root with its parents; throws std::filesystem::filesystem_error when it cannot.
  explicit Store(const std::string& root);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string path_for(const std::string& digest);

  // Makes sure the blob is stored whole and durably: a file already under its name is kept only
  // when its bytes hash to the digest, and replaced otherwise. Nothing is left under its name
  // when it cannot be written.
  Status write(const std::string& digest, const std::string& content);
  // write(), returning the path; throws std::system_error when the blob cannot be written.
  std::string put(const std::string& digest, const std::string& content);

  // The blob's verified bytes into out. NotFound ("missing blob") when nothing is under its
  // name or the text is no digest, Corrupt ("corrupt blob") when something is there but not
  // exactly the bytes the name hashes to, IOError when it could not be read; out is empty then.
  Status read(const std::string& digest, std::string& out);
  // The blob's bytes; empty when read() fails.
  std::string get(const std::string& digest);

  // Removes temporary files, and the lock files, of writers that no longer run: in every fan-out
  // directory when a dead writer's lock file is found, and also in those of fans_to_read (all
  // fan-outs' names, "00".."ff", that may hold leftovers of a writer that took no lock).
  void sweep_temporaries(const std::set<std::string>* fans_to_read = nullptr);
  // A writer that died between renaming blobs into place and the sync after it left names that
  // a power cut can still take back, and its lock file, which it removes only after that sync.
  // When such a lock file is there, syncs the store's file system. Called under the index's write
  // lock (no live writer renames then) before committing rows that name blobs found in place.
  Status sync_dead_writers();

  // Moves the blob's file out of the store into its trash, for empty_trash() to delete: a rename
  // frees no blocks, so it stays quick where the file system discards what is freed and an
  // unlink waits for that. Ok when the blob is no longer stored (also when it was not).
  Status discard(const std::string& digest);
  // Deletes what discard() moved aside, this run's and any a killed run left, on several
  // threads.
  void empty_trash();

  std::string root;

 private:
  friend struct StoreWriters;  // the store's own writers, in store/blob_files.h
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// One blob written durably under a temporary name, to be renamed into place later (under the
// index's write lock); removed on destruction when it never was.
class PendingBlob {
 public:
  explicit PendingBlob(Store& store);
  ~PendingBlob();
  PendingBlob(const PendingBlob&) = delete;
  PendingBlob& operator=(const PendingBlob&) = delete;
  // Writes and flushes the content under a temporary name; nothing is left when it fails.
  Status write(const std::string& digest, const std::string& content);
  // Renames it into place, replacing whatever was under the name, and syncs the directory.
  Status publish();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Writes blobs of a batch under temporary names and makes them durable together: one syncfs for
// the batch's data, then renames into place and a second syncfs, instead of a flush per file.
class BlobBatch {
 public:
  explicit BlobBatch(Store& store);
  ~BlobBatch();  // unlinks whatever was staged and never published
  BlobBatch(const BlobBatch&) = delete;
  BlobBatch& operator=(const BlobBatch&) = delete;

  // Writes content under a temporary name unless the blob is already stored (a regular file of
  // its size) or staged; staged says whether this batch writes it (so publish() puts it in
  // place). Nothing is left under any name when the write fails. Safe to call from several
  // threads at once; everything else is for one thread.
  Status stage(const std::string& digest, const std::string& content, bool& staged);
  // stage() for a blob whose bytes are those of the open file fd, size of them (a file the
  // caller wrote and checked, such as a download): an unnamed file of the store's file system is
  // given the temporary name itself, any other is copied to one by the kernel, so that the bytes
  // never pass through memory whatever their size.
  Status stage_file(const std::string& digest, int fd, uint64_t size, bool& staged);
  // Makes the staged data durable; safe to call without holding the index's write lock.
  Status sync_data();
  // Renames staged blobs into place and syncs again. Call while holding the write lock.
  Status publish();
  // Whether a regular file of `size` bytes is under the blob's final name (checked under the
  // write lock).
  Status present(const std::string& digest, uint64_t size, bool& found);
  struct BlobCheck {
    const std::string* digest;
    uint64_t size;
    bool present = false;
  };
  // present() for each, on several threads; a digest this batch stages counts as present, so
  // that the checks may be made before publish() or while it runs. For a batch that stages
  // nothing, safe to call from several threads at once.
  Status check_present(std::vector<BlobCheck>& checks);
  std::size_t staged_bytes() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Writes the verified blob to dst; false with the reason otherwise ("missing blob" for a digest
// that is not stored, "corrupt blob" for one whose bytes do not match). An existing dst keeps its
// mode and is replaced only on success; a new one gets 0666 less the umask.
bool restore_blob(Store& store, const std::string& digest, const std::string& dst,
                  std::string& err);

}  // namespace kestrold
