// Packing: `pack` moves loose contents into packs in path order, so that neighbours (often alike)
// share compressed frames, a group at a time, each group's packs made durable and put in place
// under the write lock before the rows that name them commit, and a loose file removed only once
// that commit is done. Recording large contents packed: the chunk lookups of the reader threads,
// the cutting of a content into chunks of which only the new ones are packed, and the rows of what
// was packed, written under the write lock once the packs are in place. A chunk found stored
// without the lock may be collected before the lock is taken; the rows are then made from the
// content again.
#include <sys/stat.h>

#include <map>
#include <set>

#include "base/hash.h"
#include "base/threads.h"
#include "base/time.h"
#include "record/batch.h"
#include "record/record.h"

namespace kestrold {

ChunkLookup::ChunkLookup(Db& db) {
  MutexLock hold(mu_);
  if (!db_another_connection(db, own_).ok()) own_.reset();
  probe_ = std::make_unique<ChunkProbe>(own_ ? *own_ : db);
}

ChunkLookup::~ChunkLookup() {
  MutexLock hold(mu_);
  probe_.reset();  // its statement goes before its connection
}

Status ChunkLookup::stored(const std::string& hash, bool& found) {
  MutexLock hold(mu_);
  found = committing_.count(hash) != 0;
  return found ? Status::Ok() : probe_->stored(hash, found);
}

void ChunkLookup::committing(const std::vector<ChunkRef>& chunks) {
  std::set<std::string> hashes;
  for (const ChunkRef& c : chunks) hashes.insert(c.hash);
  MutexLock hold(mu_);
  committing_.swap(hashes);
}

Status pack_content_now(Store& store, PackRecorder& rec, const std::string& digest,
                        const std::string& content, const BlobBatch* batch) {
  bool packed = false, has_row = false;
  Status s = rec.content_state(digest, packed, has_row);
  if (!s.ok() || packed) return s;
  PackWriter packs(store);
  FrameCoder coder;
  std::vector<ChunkRef> added;
  ContentPacker packer(
      [&](const std::string& hash, bool& found) {
        found = batch && batch->packed_chunk(hash);
        return found ? Status::Ok() : rec.chunk_stored(hash, found);
      },
      append_frames(packs, coder, added));
  packer.list().digest = digest;
  s = packer.feed(content);
  if (s.ok()) s = packer.end();
  if (s.ok() && !packs.empty()) s = packs.publish();
  if (s.ok()) s = rec.add_packs(packs.packs(), added);
  if (s.ok()) s = rec.add_content(packer.list());
  return s;
}

namespace {

// A group's rows commit, and its loose files go, after this many raw bytes or contents.
constexpr uint64_t kGroupBytes = 64u << 20;
constexpr std::size_t kGroupContents = 4096;
// Loose files removed at once, from this many on.
constexpr std::size_t kParallelUnlinksFrom = 16;
constexpr unsigned kUnlinkThreads = 8;

// One group of `pack`: the contents read and the chunks written for them, not yet committed.
struct Group {
  explicit Group(Store& s) : packs(std::make_unique<PackWriter>(s)) {}
  std::unique_ptr<PackWriter> packs;
  std::vector<ContentList> lists;
  std::vector<ChunkRef> added;
  std::set<std::string> hashes;  // of the chunks added
  // The frame of small contents being filled.
  std::vector<ChunkIn> frame;
  std::string frame_raw;
  uint64_t bytes = 0;
};

Status flush_frame(Group& g, FrameCoder& coder) {
  if (g.frame.empty()) return Status::Ok();
  std::vector<ChunkRef> refs;
  Status s = g.packs->append(coder, g.frame, g.frame_raw, refs);
  if (!s.ok()) return s;
  g.added.insert(g.added.end(), refs.begin(), refs.end());
  g.frame.clear();
  g.frame_raw.clear();
  return Status::Ok();
}

// Removes the loose files of committed groups on threads beside the packing of the next group:
// on a file system that discards what it frees, unlinks take longer than the rest of the work,
// and they wait on the journal, not on each other. Destruction waits for the last group's.
class LooseRemover {
 public:
  explicit LooseRemover(Store& store) : store_(store) {}
  void wait() { running_.reset(); }
  void hand(std::vector<std::string> digests) {
    running_.reset();  // one group at a time
    digests_ = std::move(digests);
    running_ = std::make_unique<Beside>([this] {
      return for_each_index(
          digests_.size(), kParallelUnlinksFrom,
          [this](std::size_t i) {
            (void)store_.remove_loose(digests_[i]);
            return Status::Ok();
          },
          kUnlinkThreads);
    });
  }

 private:
  Store& store_;
  std::vector<std::string> digests_;
  std::unique_ptr<Beside> running_;  // last: waits before digests_ goes
};

// A stage() for the chunks of the group's large contents.
ContentPacker::Stage group_frames(Group& g, FrameCoder& coder) {
  return [&g, &coder](const std::vector<ChunkIn>& chunks, std::string_view raw) {
    for (const ChunkIn& c : chunks) g.hashes.insert(c.hash);
    return append_frames(*g.packs, coder, g.added)(chunks, raw);
  };
}

// Commits a group: its packs in place, their rows and the lists of its contents that still have
// a blobs row and no list; then the loose files of those contents go. packed: the contents
// packed.
Status commit_group(Db& db, Store& store, Group& g, FrameCoder& coder, LooseRemover& remover,
                    int64_t& packed) {
  Status s = flush_frame(g, coder);
  if (s.ok()) s = g.packs->sync_data();
  if (!s.ok()) return s;
  std::vector<std::string> done;
  {
    WriteTxn txn(db);
    if (!txn.ok()) return txn.status().context("cannot lock the index");
    PackRecorder rec(db);
    if (!g.packs->empty()) s = g.packs->publish();
    if (s.ok()) s = rec.add_packs(g.packs->packs(), g.added);
    for (std::size_t i = 0; s.ok() && i < g.lists.size(); ++i) {
      const ContentList& list = g.lists[i];
      bool has_list = false, has_row = false;
      s = rec.content_state(list.digest, has_list, has_row);
      if (!s.ok() || has_list || !has_row) continue;  // collected, or packed by another run
      bool whole = true;
      for (std::size_t c = 0; s.ok() && whole && c < list.chunks.size(); ++c)
        if (!g.hashes.count(list.chunks[c])) s = rec.chunk_stored(list.chunks[c], whole);
      if (s.ok() && whole && !list.chunks.empty()) {
        s = rec.add_content(list);
        done.push_back(list.digest);
      }
    }
    if (s.ok()) s = txn.commit().context("cannot commit to the index");
    if (!s.ok()) return s;
  }
  // Only now, with the pack durable and its rows committed, may the loose copies go.
  packed += static_cast<int64_t>(done.size());
  remover.hand(std::move(done));
  g = Group(store);
  return Status::Ok();
}

// Adds one loose content to the group: whole into the frame being filled when small, cut into
// chunks of frames of their own when large. Chunks stored already are named, not written again.
Status add_content(Store& store, ChunkProbe& probe, Group& g, FrameCoder& coder,
                   const LooseContent& c, const std::string& bytes) {
  ContentList list;
  list.digest = c.digest;
  auto stored = [&](const std::string& hash, bool& found) {
    found = g.hashes.count(hash) > 0;
    return found ? Status::Ok() : probe.stored(hash, found);
  };
  if (bytes.size() < kChunkedFromBytes && !bytes.empty()) {
    bool found = false;
    Status s = stored(c.digest, found);
    if (!s.ok()) return s;
    if (!found) {
      if (g.frame_raw.size() + bytes.size() > kGroupedFrameBytes ||
          g.frame.size() == kMaxChunksPerFrame)
        s = flush_frame(g, coder);
      if (!s.ok()) return s;
      g.frame.push_back({c.digest, static_cast<uint32_t>(bytes.size())});
      g.frame_raw += bytes;
      g.hashes.insert(c.digest);
    }
    list.chunks.push_back(c.digest);
  } else {
    ContentPacker packer(stored, group_frames(g, coder));
    Status s = packer.feed(bytes);
    if (s.ok()) s = packer.end();
    if (!s.ok()) return s;
    list.chunks = std::move(packer.list().chunks);
  }
  (void)store;
  g.bytes += bytes.size();
  g.lists.push_back(std::move(list));
  return Status::Ok();
}

// Loose files whose content is packed already (a run killed between its commit and the removal
// of its loose files, or a content recorded again loose): removed once the packed copy reads
// back whole.
void remove_packed_loose(Db& db, Store& store, const std::vector<LooseContent>& listed) {
  std::set<std::string> loose_listed;
  for (const LooseContent& c : listed) loose_listed.insert(c.digest);
  std::vector<std::string> packed;
  if (!db_packed_contents(db, packed).ok()) return;
  for (const std::string& d : packed) {
    if (loose_listed.count(d) || !store.loose(d)) continue;
    BlobReader reader;
    Status s = store.open_packed(d, reader);
    if (s.ok()) s = reader.each([](std::string_view) { return Status::Ok(); });
    if (s.ok()) (void)store.remove_loose(d);
  }
}

}  // namespace

Status pack_loose(Db& db, Store& store, int64_t min_age_seconds, int64_t& packed) {
  packed = 0;
  std::vector<LooseContent> loose;
  Status s = db_loose_contents(db, loose);
  if (!s.ok()) return s;
  ChunkProbe probe(db);
  FrameCoder coder(kPackingLevel);
  Group g(store);
  LooseRemover remover(store);
  const int64_t newest = now_seconds() - min_age_seconds;
  std::string bytes;
  for (const LooseContent& c : loose) {
    // The empty content stays loose: a list of no chunks could not be told from no list.
    if (!is_digest(c.digest) || c.size == 0) continue;
    if (min_age_seconds > 0) {
      struct stat st;
      if (::lstat(store.path_for(c.digest).c_str(), &st) != 0 || st.st_mtime > newest) continue;
    }
    // A loose blob that does not read back whole is left for verify to find.
    BlobReader reader;
    s = store.open(c.digest, reader);
    if (!s.ok() || reader.size() > kWholeReadBytes) {
      if (s.ok()) {
        // Too large to hold whole: cut as it streams.
        ContentList list;
        list.digest = c.digest;
        ContentPacker packer(
            [&](const std::string& hash, bool& found) {
              found = g.hashes.count(hash) > 0;
              return found ? Status::Ok() : probe.stored(hash, found);
            },
            group_frames(g, coder));
        Status r = reader.each([&](std::string_view piece) { return packer.feed(piece); });
        if (r.ok()) r = packer.end();
        if (r.is_corrupt() || r.is_not_found()) continue;
        if (!r.ok()) return r;
        list.chunks = std::move(packer.list().chunks);
        g.bytes += reader.size();
        g.lists.push_back(std::move(list));
      }
    } else {
      bytes.clear();
      s = reader.each([&](std::string_view piece) {
        bytes.append(piece);
        return Status::Ok();
      });
      if (!s.ok()) continue;
      s = add_content(store, probe, g, coder, c, bytes);
      if (!s.ok()) return s;
    }
    if (g.bytes >= kGroupBytes || g.lists.size() >= kGroupContents) {
      s = commit_group(db, store, g, coder, remover, packed);
      if (!s.ok()) return s;
    }
  }
  if (!g.lists.empty()) {
    s = commit_group(db, store, g, coder, remover, packed);
    if (!s.ok()) return s;
  }
  remove_packed_loose(db, store, loose);
  remover.wait();
  // Every directory takes a block: those emptied go, and come back when a content needs one.
  store.remove_empty_fans();
  return Status::Ok();
}

}  // namespace kestrold
