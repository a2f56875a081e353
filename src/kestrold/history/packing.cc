// The collection of packs: it removes packs no live chunk is in, rewrites those mostly dead into a
// new pack and then removes them, and removes pack files no row names (a writer killed between
// putting a pack in place and its commit). Each change commits only once the new pack is durable
// in place, and a pack file goes only once no committed row names it.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/time.h"
#include "history/history.h"

namespace kestrold {
namespace {

// A pack whose live chunks hold less than this fraction of its bytes is rewritten.
constexpr int64_t kRewriteBelowDivisor = 2;

}  // namespace

Status collect_packs(Db& db, Store& store) {
  {
    WriteTxn txn(db);
    if (!txn.ok()) return txn.status().context("cannot lock the index");
    Status s = db_settle_unpacked(db);
    if (s.ok()) s = txn.commit().context("cannot commit to the index");
    if (!s.ok()) return s;
  }
  std::vector<PackUsage> packs;
  Status s = db_pack_usage(db, packs);
  if (!s.ok()) return s;
  FrameCoder coder(kPackingLevel);
  for (const PackUsage& p : packs) {
    if (p.live_chunks > 0 && p.live_bytes * kRewriteBelowDivisor >= p.bytes) continue;
    // The live chunks go to a new pack first, read and checked; a pack whose chunks cannot all be
    // read is left as it is, for verify to report and quarantine.
    std::vector<ChunkRef> live;
    s = db_pack_chunks(db, p.name, /*live_only=*/true, live);
    if (!s.ok()) return s;
    PackWriter rewritten(store);
    std::vector<ChunkRef> moved;
    bool readable = true;
    std::vector<ChunkIn> frame;
    std::string raw, chunk;
    auto flush = [&] {
      if (frame.empty()) return Status::Ok();
      std::vector<ChunkRef> refs;
      Status a = rewritten.append(coder, frame, raw, refs);
      moved.insert(moved.end(), refs.begin(), refs.end());
      frame.clear();
      raw.clear();
      return a;
    };
    for (const ChunkRef& c : live) {
      if (!store.read_chunk(c, chunk).ok()) {
        readable = false;
        break;
      }
      if (raw.size() + chunk.size() > kGroupedFrameBytes || frame.size() == kMaxChunksPerFrame) {
        s = flush();
        if (!s.ok()) return s;
      }
      frame.push_back({c.hash, c.length});
      raw += chunk;
    }
    if (!readable) continue;
    s = flush();
    if (s.ok()) s = rewritten.sync_data();
    if (!s.ok()) return s;
    int64_t left = 0;
    {
      WriteTxn txn(db);
      if (!txn.ok()) return txn.status().context("cannot lock the index");
      PackRecorder rec(db);
      if (!rewritten.empty()) s = rewritten.publish();
      for (const PackInfo& info : rewritten.packs())
        if (s.ok()) s = rec.add_pack(info.name, info.size);
      for (const ChunkRef& to : moved) {
        bool done = false;
        if (s.ok()) s = db_move_chunk(db, p.name, to, done);
      }
      if (s.ok()) s = db_remove_pack(db, p.name, left);
      if (s.ok()) s = txn.commit().context("cannot commit to the index");
      if (!s.ok()) return s;
    }
    // A chunk revived by a writer meanwhile keeps the old pack for a later collection.
    if (left == 0) (void)store.remove_pack(p.name);
  }
  // Pack files no row names: under the write lock, since a writer puts a pack in place and
  // commits its rows under it.
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot lock the index");
  std::vector<std::string> files, rows;
  s = store.pack_names(files);
  if (s.ok()) s = db_pack_names(db, rows);
  if (!s.ok()) return s;
  const std::set<std::string> named(rows.begin(), rows.end());
  for (const std::string& f : files)
    if (!named.count(f)) (void)store.remove_pack(f);
  return Status::Ok();
}

}  // namespace kestrold
