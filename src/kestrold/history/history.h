// History: what a directory held at any moment and writing that tree back, the comparison of
// two contents, and the maintenance of a long history (the retention purge and the collection
// of blobs no version names). history uses index, store and base.
//
// Invariants: a tree of a moment is, for every path below its directory, the newest version
// recorded at or before that moment unless a removal of it lies after that version and at or
// before the moment. Maintenance never removes the newest version of a path, and collects a blob
// only under the index's write lock, from the moment it is found unreferenced until it is gone.
// A purge under a retention policy leaves the tree of every moment it keeps exactly as it was,
// at every step, however it ends; what the index says is whole (PurgeMarks, scans marked purged)
// is written before anything goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "index/index.h"
#include "store/store.h"

namespace kestrold {

// ---------------------------------------------------------------- trees

// What dir held at `when` (seconds), sorted by path.
Status tree_at(Db& db, const std::string& dir, int64_t when, std::vector<RecordedFile>& out);

// Writes tree_at(dir, when) under dst, which must be missing or an empty directory of the user's
// own, not a symbolic link, and writable by others only with the sticky bit (InvalidArgument
// otherwise, before anything is written: nothing of a user's is overwritten, and nobody else can
// lead the tree elsewhere). Every file is verified,
// written whole under its part below dir with its recorded mode and modification time, and never
// outside dst; the tree is synced before it returns. written: the files written; problems: each
// file that could not be, counted per reason (partial: the rest was written).
Status checkout_tree(Db& db, Store& store, const std::string& dir, int64_t when,
                     const std::string& dst, int64_t& written, Report& problems);

// ---------------------------------------------------------------- diff

std::string diff_unified(const std::string& old_content, const std::string& new_content);
std::string diff_files(Store& store, const std::string& a, const std::string& b);

// ---------------------------------------------------------------- maintenance

// Removes versions recorded more than keep_days days before now, never the newest of a path, in
// short steps that each hold the write lock briefly. A negative period removes nothing. removed:
// the rows removed, also when a step failed. What the removed rows showed is marked as purged
// (PurgeMarks, scans) in the step that removes them.
Status purge_versions(Db& db, int keep_days, int64_t now, int64_t& removed);
// The same at the wall clock's now, the number of rows removed as the result.
int purge_old(Db& db, Store& store, int keep_days);

// What a purge keeps and removes.
struct RetentionPlan {
  // The moments the policy keeps whole, oldest first: the end of each of the newest periods of
  // each kind that holds a change (the period under way ends now), and the start of keep_within,
  // from which every moment is kept.
  std::vector<KeptMoment> moments;
  int64_t versions_kept = 0, versions_removed = 0;
  int64_t removals_kept = 0, removals_removed = 0;
};

// What purge_by_policy(db, policy, now) would keep and remove, changing nothing. A version is
// kept when a tree of a kept moment shows it, when it is its path's newest, or when it was
// recorded within keep_within of now (or after now); a removal when a kept moment's tree needs
// it. A path whose ids do not grow with its recording times (a clock set back) keeps everything.
Status plan_retention(Db& db, const RetentionPolicy& policy, int64_t now, RetentionPlan& out);
// The same for a purge by keep_days alone, which keeps no moment whole.
Status plan_keep_days(Db& db, int keep_days, int64_t now, RetentionPlan& out);

// Removes what plan_retention decides, in short steps that each hold the write lock briefly:
// first the marks of what is purged, then the versions, then the removals no kept moment needs
// any more, so that a purge killed at any point leaves every kept moment's tree whole. done: what
// was removed, also when a step failed.
Status purge_by_policy(Db& db, const RetentionPolicy& policy, int64_t now, RetentionPlan& done);

// What a user is told of a tree asked for at `when` that purges may have thinned out: that
// versions around it were purged and the kept moments nearest to it; empty when none were.
Status purged_moment_warning(Db& db, int64_t when, std::string& warning);

// Removes blobs no version names, under the write lock, in short steps; then the blob files that
// no row names (a killed writer's) and dead writers' temporaries. collected: the digests found
// and removed (or already missing), also when a step failed. A blob whose file could not be
// removed keeps its row, for a later collection.
Status collect_blobs(Db& db, Store& store, int64_t& collected);
// The same, the number collected as the result.
int gc_blobs(Db& db, Store& store);

// Removes the packs no live chunk is in, rewrites those whose live chunks hold less than half of
// their bytes into a new pack and then removes them, and removes pack files no row names. Each
// pack's change commits in a transaction of its own, after the new pack is durable in place; a
// pack file goes only once no committed row names it. Part of collect_blobs.
Status collect_packs(Db& db, Store& store);

}  // namespace kestrold
