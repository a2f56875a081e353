// Maintenance: the retention purge of old versions and the collection of blobs no version names,
// both in short steps so that other writers are never locked out for long, and the removal of
// blob files that no row names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>

#include "base/fd.h"
#include "base/hash.h"
#include "base/threads.h"
#include "base/time.h"
#include "history/history.h"
#include "history/purging.h"

namespace kestrold {
namespace {

// Files a step discards between two looks at its budget, on several threads from this many on.
constexpr std::size_t kDiscardSlice = 128;
constexpr std::size_t kParallelDiscardsFrom = 16;

// When the last sweep for blob files without rows started; a fan-out directory whose entries
// have not changed since cannot hold a new one.
constexpr const char* kOrphanSweepKey = "orphan_sweep_started_ns";
// File systems stamp directory times coarsely; a directory changed just before the sweep started
// is looked at again by the next one.
constexpr int64_t kDirTimeSlackNs = 2'000'000'000;

// The fan-out directories whose entries changed since the last sweep began: only there can a blob
// file without a row or a temporary have appeared since.
std::set<std::string> changed_fans(Db& db, Store& store) {
  int64_t since = 0;
  std::string last;
  if (db_meta(db, kOrphanSweepKey, last).ok() && !last.empty()) {
    try {
      since = std::stoll(last) - kDirTimeSlackNs;
    } catch (const std::exception&) {
      since = 0;
    }
  }
  std::set<std::string> out;
  Fd top(::open(store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return out;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    const char fan[3] = {kHex[i >> 4], kHex[i & 15], 0};
    struct stat st;
    if (::fstatat(top.get(), fan, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (int64_t{st.st_mtim.tv_sec} * kNanosPerSecond + st.st_mtim.tv_nsec >= since) out.insert(fan);
  }
  return out;
}

// Blob files that no blobs row names, left by a writer killed between putting a blob in place and
// committing its row. Writers do both under the write lock, so under it such a file is an orphan.
Status sweep_orphans(Db& db, Store& store, const std::set<std::string>& fans, int64_t& removed) {
  Fd top(::open(store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return Status::Ok();
  auto fan = fans.begin();
  while (fan != fans.end()) {
    // As many fan-out directories in one step as its budget allows, at least one.
    WriteTxn txn(db);
    if (!txn.ok()) return txn.status().context("cannot lock the index");
    Clock::time_point locked_at = Clock::now();
    Status s;
    // The probe reads the reference counts, which leave out the rows re-walks wrote since the
    // last count. Those name contents whose blobs rows they found, so a file without a row is
    // an orphan unless one of them names it: they are counted, once in the step, when such a
    // file is found.
    bool counted = false;
    BlobRowProbe probe(db);
    do {
      const std::string& name_of_fan = *fan++;
      Fd dfd(::openat(top.get(), name_of_fan.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!dfd.ok()) continue;
      DIR* d = ::fdopendir(::dup(dfd.get()));
      if (!d) continue;
      std::vector<std::string> orphans;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!is_digest(name) || name.compare(0, 2, name_of_fan) != 0) continue;
        bool wanted = true;
        s = probe.wanted(name, wanted);
        if (!s.ok()) break;
        if (!wanted) orphans.push_back(name);
      }
      ::closedir(d);
      if (!s.ok()) return s;
      if (!orphans.empty() && !counted) {
        s = db_count_deferred(db);
        counted = true;
        std::vector<std::string> still;
        for (const auto& name : orphans) {
          bool wanted = true;
          if (s.ok()) s = probe.wanted(name, wanted);
          if (!wanted) still.push_back(name);
        }
        if (!s.ok()) return s;
        orphans.swap(still);
      }
      for (const auto& name : orphans)
        if (::unlinkat(dfd.get(), name.c_str(), 0) == 0) ++removed;
    } while (fan != fans.end() && Clock::now() - locked_at < kLockBudget);
    s = txn.commit();
    if (!s.ok()) return s.context("cannot commit to the index");
    if (fan != fans.end()) yield_to_writers(locked_at);
  }
  return Status::Ok();
}

}  // namespace

Status purge_versions(Db& db, int keep_days, int64_t now, int64_t& removed) {
  removed = 0;
  if (keep_days < 0) return Status::Ok();
  // Rows stamped 0 (recorded before times were kept) are older than any cutoff.
  const int64_t cutoff = std::max<int64_t>(now - int64_t{keep_days} * kSecondsPerDay, 1);
  PurgeLedger ledger;
  Status s = ledger.load(db);
  if (!s.ok()) return s;
  int64_t after = 0;
  for (;;) {
    // Chosen without the lock (readers never wait in WAL mode), deleted under it in one short
    // step that checks each row again.
    std::vector<PurgeableRow> rows;
    s = db_purgeable(db, cutoff, after, kStepRows, rows);
    if (!s.ok() || rows.empty()) break;
    std::vector<int64_t> ids;
    for (const PurgeableRow& r : rows) {
      ids.push_back(r.id);
      // What a tree showed of the row, until the next version of its path; a row shown now
      // (a clock set back) takes the present too.
      ledger.took(r.recorded, std::min(r.shown_until, now + 1));
    }
    WriteTxn txn(db);
    if (!txn.ok()) {
      s = txn.status().context("cannot lock the index");
      break;
    }
    Clock::time_point locked_at = Clock::now();
    int64_t n = 0;
    s = db_delete_purgeable(db, ids, cutoff, n);
    if (s.ok()) s = ledger.write(db);
    if (s.ok()) s = txn.commit().context("cannot commit to the index");
    if (!s.ok()) break;
    removed += n;
    after = ids.back();
    yield_to_writers(locked_at);
  }
  if (removed > 0) db_release_free_pages(db);
  return s;
}

int purge_old(Db& db, Store& /*store*/, int keep_days) {
  int64_t removed = 0;
  (void)purge_versions(db, keep_days, now_seconds(), removed);
  return static_cast<int>(removed);
}

Status collect_blobs(Db& db, Store& store, int64_t& collected) {
  collected = 0;
  // However the collection ends, what it moved aside is deleted, outside the lock.
  struct EmptyTrash {
    Store& store;
    ~EmptyTrash() { store.empty_trash(); }
  } empty_trash{store};
  std::string after;
  for (;;) {
    // The write lock is held from the choice of each step's digests to their deletes, so no
    // ingestion can commit a row naming a blob between the moment it is found unreferenced and
    // the moment it is gone.
    WriteTxn txn(db);
    if (!txn.ok()) return txn.status().context("cannot lock the index");
    Clock::time_point locked_at = Clock::now();
    // The rows re-walks left uncounted can only name more blobs: when none is unreferenced
    // without them, none is with them, and they are left for a collection that has a blob to
    // decide on. Otherwise they are counted first, a range (at most one transaction's rows) per
    // step, so that writers get in between however much is left.
    std::vector<std::string> digests;
    std::vector<bool> packed;
    Status s = db_unreferenced_after(db, after, kStepRows, digests, &packed);
    if (!s.ok()) return s;
    if (digests.empty()) break;
    bool counted = false;
    s = db_count_deferred(db, 1, counted);
    if (!s.ok()) return s;
    if (!counted) {
      s = txn.commit().context("cannot commit to the index");
      if (!s.ok()) return s;
      yield_to_writers(locked_at);
      continue;
    }
    s = db_unreferenced_after(db, after, kStepRows, digests, &packed);
    if (!s.ok()) return s;
    if (digests.empty()) break;
    BlobRemover rows(db);
    const auto deadline = Clock::now() + kLockBudget;
    int64_t step = 0;
    // The files go to the store's trash, deleted once the lock is given up; renames do not
    // wait on each other, so a slice of them is made at once.
    std::vector<char> gone(digests.size(), 0);
    for (std::size_t from = 0; from < digests.size() && Clock::now() <= deadline;) {
      const std::size_t n = std::min(kDiscardSlice, digests.size() - from);
      // A packed content has no file to move: its chunks go with its row, and its pack once no
      // live chunk is left in it. (A loose copy left beside it by a killed pack has no row then,
      // and goes with the other files no row names.)
      std::vector<std::size_t> loose;
      for (std::size_t i = from; i < from + n; ++i) {
        if (packed[i] || !is_digest(digests[i]))
          gone[i] = 1;  // a row whose text is not a digest names no file of the store either
        else
          loose.push_back(i);
      }
      (void)for_each_index(loose.size(), kParallelDiscardsFrom, [&](std::size_t i) {
        gone[loose[i]] = store.discard(digests[loose[i]]).ok();
        return Status::Ok();
      });
      for (std::size_t i = from; i < from + n; ++i) {
        // A file that stays keeps its row, so that a later collection tries again.
        if (gone[i]) {
          s = rows.remove(digests[i]);
          if (!s.ok()) return s;
        }
        step += gone[i];
      }
      from += n;
      after = digests[from - 1];
    }
    s = txn.commit();
    if (!s.ok()) return s.context("cannot commit to the index");
    collected += step;
    yield_to_writers(locked_at);
  }
  const int64_t started = now_ns();
  const std::set<std::string> fans = changed_fans(db, store);
  Status s = sweep_orphans(db, store, fans, collected);
  if (!s.ok()) return s;
  store.sweep_temporaries(&fans);
  {
    WriteTxn txn(db);
    if (txn.ok() && db_set_meta(db, kOrphanSweepKey, std::to_string(started)).ok())
      (void)txn.commit();
  }
  return collect_packs(db, store);
}

int gc_blobs(Db& db, Store& store) {
  int64_t collected = 0;
  (void)collect_blobs(db, store, collected);
  return static_cast<int>(collected);
}

}  // namespace kestrold
