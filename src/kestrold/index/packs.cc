// The named operations on packed contents: where a content's chunks lie, the rows of new packs,
// chunks and lists, and what pack, gc and verify read and change. A chunk's refs counts the
// distinct contents that name it (by a list, or by being the content itself: self); a chunk no
// content names stays usable until its pack is collected or rewritten. Removing a blobs row
// (BlobRemover) drops the content's list and references with it. A chunk's hash is kept as its 32
// bytes and bound or read through hash_key() and hash_at(), or matched with a digest's text
// through unhex(): the operations take and give hex.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/threads.h"
#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
namespace {

// The order is a contract with chunk_at(), which reads the six by position. A query that uses them
// must call the chunks table c and the packs table p.
constexpr const char* kChunkColumns =
    "c.hash,p.name,c.frame_offset,c.frame_length,c.offset,c.length";

// A hash as the chunks table keys it, and back.
std::string hash_key(const std::string& hex) { return from_hex(hex); }
std::string hash_at(const Statement& st, int col) {
  const std::string bytes = st.text_at(col);
  return to_hex(bytes.data(), bytes.size());
}

// Reads six columns laid out as kChunkColumns, the first of them at from: 0 for db_pack_chunks(),
// 1 for the locator, whose queries put one more c.hash in front.
ChunkRef chunk_at(const Statement& st, int from) {
  ChunkRef r;
  r.hash = hash_at(st, from);
  r.pack = st.text_at(from + 1);
  r.frame_offset = static_cast<uint64_t>(st.int_at(from + 2));
  r.frame_length = static_cast<uint32_t>(st.int_at(from + 3));
  r.offset = static_cast<uint32_t>(st.int_at(from + 4));
  r.length = static_cast<uint32_t>(st.int_at(from + 5));
  return r;
}

// A step() that gives false means either no more rows or a failed read. Callers ask here after
// their last step, so that a failure is not taken for an empty result.
Status read_status(const Statement& st, const std::string& what) {
  return st.status().ok() ? Status::Ok() : st.status().context(what);
}

// Whether a content is packed: it has a list (?1, its digest), or it is the chunk named by its
// digest (?2, its key).
constexpr const char* kPackedTest =
    "(EXISTS (SELECT 1 FROM lists l WHERE l.digest=?1) OR EXISTS (SELECT 1 FROM chunks s WHERE "
    "s.hash=?2 AND s.self=1))";
// Also the stride of a stored list: 32 bytes stand for 64 hex digits.
constexpr std::size_t kHashBytes = 32;

// A list as stored: each chunk's hash in its 32 bytes, one after the other.
std::string encode_list(const std::vector<std::string>& hashes) {
  // Order and repeats are kept, since the list is what the content is rebuilt from: A,B,A takes 96
  // bytes. No count or separator is stored, so each hash must come to exactly kHashBytes bytes or
  // those after it would be cut at the wrong places.
  std::string out;
  out.reserve(hashes.size() * kHashBytes);
  for (const std::string& h : hashes) out += hash_key(h);
  return out;
}

std::vector<std::string> decode_list(const std::string& bytes) {
  std::vector<std::string> out;
  // Only whole hashes are taken. With 70 bytes it reads at 0 and 32, then stops, as 64+32 is past
  // the end; no bytes at all give an empty list.
  for (std::size_t at = 0; at + kHashBytes <= bytes.size(); at += kHashBytes)
    out.push_back(to_hex(bytes.data() + at, kHashBytes));
  return out;
}

// Finds the chunks of a content in the order they make it up, through statements prepared once and
// kept for every lookup.
class IndexLocator : public ChunkLocator {
 public:
  // The packs are joined with LEFT JOIN so that a chunk whose pack row is gone still gives a row,
  // with a null name. In these two queries the name is column 2, after the extra c.hash, which is
  // why locate_held() tests null_at(2) and reads the chunk from column 1.
  explicit IndexLocator(Db& db)
      : list_(db, "SELECT chunks FROM lists WHERE digest=?;"),
        chunk_(db, std::string("SELECT c.hash,") + kChunkColumns +
                       " FROM chunks c LEFT JOIN packs p ON p.id=c.pack WHERE c.hash=?;"),
        self_(db, std::string("SELECT c.hash,") + kChunkColumns +
                      " FROM chunks c LEFT JOIN packs p ON p.id=c.pack WHERE c.hash=? AND"
                      " c.self=1;") {}

  // Callers on several threads share one locator (grep's readers do): its statements are used
  // one caller at a time.
  Status locate(const std::string& digest, std::vector<ChunkRef>& chunks, bool& found) override {
    MutexLock hold(mu_);
    return locate_held(digest, chunks, found);
  }

 private:
  // Ok with found false means the index holds no packed form of the content, and chunks is then
  // empty. A list that cannot be followed to its end gives NotFound with found true, so a caller
  // can tell the two apart.
  Status locate_held(const std::string& digest, std::vector<ChunkRef>& chunks, bool& found)
      REQUIRES(mu_) {
    chunks.clear();
    found = false;
    if (!list_.ok()) return list_.status().context("cannot read the index");
    // Most packed contents are small ones, each its own chunk: looked for first.
    self_.bind_blob(1, hash_key(digest));
    // A null pack name counts as no hit, and the search goes on to the list.
    if (self_.step() && !self_.null_at(2)) {
      chunks.push_back(chunk_at(self_, 1));
      // The row's values are copied by now. SQLite refuses new values for a statement left in the
      // middle of its rows, so each path resets before the next lookup.
      self_.reset();
      found = true;
      return Status::Ok();
    }
    self_.reset();
    Status s = read_status(self_, "cannot read the index");
    if (!s.ok()) return s;
    list_.bind(1, digest);
    std::vector<std::string> hashes;
    const bool listed = list_.step();
    // Decoded before the reset, because SQLite's column memory does not outlive it.
    if (listed) hashes = decode_list(list_.text_at(0));
    list_.reset();
    s = read_status(list_, "cannot read the index");
    if (!s.ok() || !listed) return s;
    Statement& where = chunk_;
    // A content that repeats a chunk (a sparse one, say) looks each one up once.
    std::map<std::string, std::size_t> seen;
    bool lost = false;
    for (const std::string& h : hashes) {
      auto it = seen.find(h);
      if (it != seen.end()) {
        // For the list A,B,A, seen holds A at 0 and B at 1, and the third entry copies chunks[0]
        // without a query. The result still has three entries, as the content needs the chunk
        // twice.
        chunks.push_back(chunks[it->second]);
        continue;
      }
      where.bind_blob(1, hash_key(h));
      if (where.step() && !where.null_at(2)) {
        seen[h] = chunks.size();
        chunks.push_back(chunk_at(where, 1));
      } else {
        // Only noted here: the reset and the status check below come first, so a failed read is
        // reported as such and not as a missing blob.
        lost = true;
      }
      where.reset();
      s = read_status(where, "cannot read the index");
      if (!s.ok()) return s;
      if (lost) break;
    }
    // A list row that holds no hashes leaves found false, the same answer as no list.
    found = !chunks.empty() || lost;
    // A list naming a chunk or pack the index no longer has cannot be read.
    if (lost) {
      // The chunks gathered before the missing one are dropped, so that part of a content is never
      // handed out as the whole.
      chunks.clear();
      return Status::NotFound("missing blob");
    }
    return Status::Ok();
  }

  Mutex mu_;
  Statement list_ GUARDED_BY(mu_), chunk_ GUARDED_BY(mu_), self_ GUARDED_BY(mu_);
};

// The statements that drop a content's list, or its self mark, and the references they held.
struct ListDrop {
  // Taking the self mark is bound to self=1, so doing it twice, or for a content that has only a
  // list, changes no row and takes no reference.
  explicit ListDrop(Db& db)
      : list(db, "SELECT chunks FROM lists WHERE digest=?;"),
        less(db, "UPDATE chunks SET refs=refs-1 WHERE hash=?;"),
        gone(db, "DELETE FROM lists WHERE digest=?;"),
        self(db, "UPDATE chunks SET refs=refs-1,self=0 WHERE hash=? AND self=1;") {}
  // The list is read before its row is deleted, for it is the only record of which chunks lose a
  // reference. Several rows change and no transaction is opened here: if a later statement fails,
  // undoing the earlier ones is up to a transaction of the caller.
  Status run(const std::string& digest) {
    list.bind(1, digest);
    const bool listed = list.step();
    std::vector<std::string> hashes;
    if (listed) hashes = decode_list(list.text_at(0));
    list.reset();
    Status s = read_status(list, "cannot read the index");
    // A reference stands for a content, not for an occurrence: dropping the list A,B,A takes one
    // from A and one from B. This must mirror the count made in PackRecorder::add_content().
    const std::set<std::string> distinct(hashes.begin(), hashes.end());
    for (const std::string& h : distinct)
      if (s.ok()) s = less.bind_blob(1, hash_key(h)).run();
    if (s.ok() && listed) s = gone.bind(1, digest).run();
    if (s.ok()) s = self.bind_blob(1, hash_key(digest)).run();
    return s.context("cannot drop the chunks of " + digest);
  }
  Statement list, less, gone, self;
};

}  // namespace

// The locator keeps statements prepared on db, so db must stay open for as long as the locator
// lives.
std::unique_ptr<ChunkLocator> db_chunk_locator(Db& db) {
  return std::make_unique<IndexLocator>(db);
}

struct ChunkProbe::Rep {
  explicit Rep(Db& db) : st(db, "SELECT 1 FROM chunks WHERE hash=?;") {}
  Statement st;
};
ChunkProbe::ChunkProbe(Db& db) : rep_(std::make_unique<Rep>(db)) {}
// Defined here, where Rep is complete, as the unique_ptr needs for its delete.
ChunkProbe::~ChunkProbe() = default;

// Any row counts, also that of a chunk with no references left, since such a chunk can still be
// named by a new content.
Status ChunkProbe::stored(const std::string& hash, bool& found) {
  Statement& st = rep_->st;
  st.bind_blob(1, hash_key(hash));
  found = st.step();
  st.reset();
  return read_status(st, "cannot read the index");
}

// The statements for recording new packs, kept prepared over many calls. The self update asks for
// self=0, so one content cannot count twice on its own chunk.
struct PackRecorder::Rep {
  explicit Rep(Db& d)
      : db(d),
        pack(d, "INSERT INTO packs(name,size) VALUES(?,?);"),
        chunk(d,
              "INSERT OR IGNORE INTO chunks(hash,pack,frame_offset,frame_length,offset,length)"
              " VALUES(?,?,?,?,?,?);"),
        has_chunk(d, "SELECT 1 FROM chunks WHERE hash=?;"),
        packed(d, std::string("SELECT ") + kPackedTest + ";"),
        row(d, "SELECT 1 FROM blobs WHERE digest=?;"),
        item(d, "INSERT INTO lists(digest,chunks) VALUES(?,?);"),
        refs(d, "UPDATE chunks SET refs=refs+1 WHERE hash=?;"),
        self(d, "UPDATE chunks SET refs=refs+1,self=1 WHERE hash=? AND self=0;") {}
  Db& db;
  Statement pack, chunk, has_chunk, packed, row, item, refs, self;
  std::map<std::string, int64_t> ids;  // of the packs added, by name
};

PackRecorder::PackRecorder(Db& db) : rep_(std::make_unique<Rep>(db)) {}
PackRecorder::~PackRecorder() = default;

Status PackRecorder::add_pack(const std::string& name, uint64_t size) {
  Status s = rep_->pack.bind(1, name).bind(2, static_cast<int64_t>(size)).run();
  if (!s.ok()) return s.context("cannot record pack " + name);
  // Read straight after the insert, before another insert on this connection changes it.
  // add_chunk() turns pack names into these ids.
  rep_->ids[name] = rep_->db.last_id();
  return Status::Ok();
}

Status PackRecorder::add_packs(const std::vector<PackInfo>& packs,
                               const std::vector<ChunkRef>& chunks) {
  // Packs go first, because add_chunk() refuses a chunk whose pack has no id yet. The first
  // failure ends the call, and what was recorded before it stays unless the caller rolls it back.
  for (const PackInfo& p : packs) {
    Status s = add_pack(p.name, p.size);
    if (!s.ok()) return s;
  }
  for (const ChunkRef& c : chunks) {
    Status s = add_chunk(c);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status PackRecorder::add_chunk(const ChunkRef& ref) {
  auto id = rep_->ids.find(ref.pack);
  // Only packs added through this same recorder are known: one already in the table from elsewhere
  // is refused too.
  if (id == rep_->ids.end()) return Status::InvalidArgument("chunk of an unrecorded pack");
  // The insert is an OR IGNORE: a row that conflicts with one already there is passed over without
  // an error. Ok therefore does not prove that the chunk now lies at the place given.
  return rep_->chunk.bind_blob(1, hash_key(ref.hash))
      .bind(2, id->second)
      .bind(3, static_cast<int64_t>(ref.frame_offset))
      .bind(4, static_cast<int64_t>(ref.frame_length))
      .bind(5, static_cast<int64_t>(ref.offset))
      .bind(6, static_cast<int64_t>(ref.length))
      .run()
      .context("cannot record a chunk");
}

Status PackRecorder::chunk_stored(const std::string& hash, bool& found) {
  Statement& st = rep_->has_chunk;
  st.bind_blob(1, hash_key(hash));
  found = st.step();
  st.reset();
  return read_status(st, "cannot read the index");
}

// Tells two separate things: whether the content has a packed form, and whether it has a blobs
// row.
Status PackRecorder::content_state(const std::string& digest, bool& packed, bool& has_row) {
  Rep& r = *rep_;
  r.packed.bind(1, digest).bind_blob(2, hash_key(digest));
  // This query selects an expression, so it gives a row either way and the value has to be looked
  // at. For the blobs row below, the presence of a row is itself the answer.
  packed = r.packed.step() && r.packed.int_at(0) != 0;
  r.packed.reset();
  r.row.bind(1, digest);
  has_row = r.row.step();
  r.row.reset();
  Status s = read_status(r.packed, "cannot read the index");
  return s.ok() ? read_status(r.row, "cannot read the index") : s;
}

// The chunks must have been recorded first: adding a reference to a hash with no row changes
// nothing and raises no error.
Status PackRecorder::add_content(const ContentList& list) {
  Rep& r = *rep_;
  r.packed.bind(1, list.digest).bind_blob(2, hash_key(list.digest));
  const bool packed = r.packed.step() && r.packed.int_at(0) != 0;
  r.packed.reset();
  // Recording a content again must not add to the counts, as a later drop takes each reference
  // away only once.
  if (packed) return Status::Ok();
  // A content that is one chunk is that chunk itself: no list.
  if (list.chunks.size() == 1 && list.chunks[0] == list.digest)
    return r.self.bind_blob(1, hash_key(list.digest)).run().context("cannot record " + list.digest);
  // A content with a single chunk of another hash than its digest gets a list as well.
  Status s = r.item.bind(1, list.digest).bind_blob(2, encode_list(list.chunks)).run();
  // For the chunks A,B,A the list keeps all three, while A and B gain one reference each, as
  // ListDrop::run() will take one from each.
  const std::set<std::string> distinct(list.chunks.begin(), list.chunks.end());
  for (const std::string& h : distinct)
    if (s.ok()) s = r.refs.bind_blob(1, hash_key(h)).run();
  return s.context("cannot record the chunks of " + list.digest);
}

// Gives the contents that some version names and that have a blobs row but no packed form. A
// content under several paths comes once, with the first of them in byte order, and an unknown
// size reads as 0.
Status db_loose_contents(Db& db, std::vector<LooseContent>& out) {
  out.clear();
  Statement st(db,
               "SELECT b.digest,COALESCE(b.size,0),MIN(v.path) FROM versions v JOIN blobs b ON "
               "b.digest=v.digest WHERE NOT EXISTS (SELECT 1 FROM lists l WHERE l.digest=b.digest) "
               "AND NOT EXISTS (SELECT 1 FROM chunks s WHERE s.hash=unhex(b.digest) AND s.self=1) "
               "GROUP BY b.digest;");
  if (!st.ok()) return st.status().context("cannot read the index");
  while (st.step()) out.push_back({st.text_at(0), st.text_at(2), st.int_at(1)});
  // The query groups by digest, so the order by path is made here. The digest settles ties, which
  // keeps the order the same from run to run.
  std::sort(out.begin(), out.end(), [](const LooseContent& a, const LooseContent& b) {
    return a.path != b.path ? a.path < b.path : a.digest < b.digest;
  });
  return read_status(st, "cannot read the index");
}

Status db_content_packed(Db& db, const std::string& digest, bool& packed) {
  Statement st(db, std::string("SELECT ") + kPackedTest + ";");
  st.bind(1, digest).bind_blob(2, hash_key(digest));
  packed = st.step() && st.int_at(0) != 0;
  return read_status(st, "cannot read the index");
}

// Chunks and their bytes are summed per pack, in total and for those with references. A pack with
// chunks of 100 bytes (refs 2) and 50 bytes (refs 0) gives 2 chunks, 1 live, 150 bytes, 100 live.
// The LEFT JOIN keeps a pack without chunks in the result, with zeros.
Status db_pack_usage(Db& db, std::vector<PackUsage>& out) {
  out.clear();
  Statement st(db,
               "SELECT p.id,p.name,p.size,COUNT(c.hash),COALESCE(SUM(c.refs>0),0),"
               "COALESCE(SUM(c.length),0),COALESCE(SUM(CASE WHEN c.refs>0 THEN c.length END),0) "
               "FROM packs p LEFT JOIN chunks c ON c.pack=p.id GROUP BY p.id ORDER BY p.id;");
  if (!st.ok()) return st.status().context("cannot read the index");
  while (st.step())
    out.push_back({st.int_at(0), st.text_at(1), st.int_at(2), st.int_at(3), st.int_at(4),
                   st.int_at(5), st.int_at(6)});
  return read_status(st, "cannot read the index");
}

// The chunks come in the order they lie in the pack: by frame, then by place within the frame. An
// unknown pack name gives an empty result and Ok.
Status db_pack_chunks(Db& db, const std::string& pack, bool live_only, std::vector<ChunkRef>& out) {
  out.clear();
  Statement st(db, std::string("SELECT ") + kChunkColumns +
                       " FROM packs p JOIN chunks c ON c.pack=p.id WHERE p.name=? AND"
                       " (c.refs>0 OR ?=0) ORDER BY c.frame_offset,c.offset;");
  if (!st.ok()) return st.status().context("cannot read the index");
  // With live_only false the second value is 0, which makes "?=0" true for every row and so lets
  // unreferenced chunks through.
  st.bind(1, pack).bind(2, int64_t{live_only});
  while (st.step()) out.push_back(chunk_at(st, 0));
  return read_status(st, "cannot read the index");
}

// Repoints a chunk only while it still lies in from and the target pack has a row; otherwise no
// row changes, and the result is Ok with moved false. Without the EXISTS test an unknown target
// would put a null pack on the chunk. Its refs and self mark stay as they are.
Status db_move_chunk(Db& db, const std::string& from, const ChunkRef& to, bool& moved) {
  Statement st(db,
               "UPDATE chunks SET pack=(SELECT id FROM packs WHERE name=?),frame_offset=?,"
               "frame_length=?,offset=?,length=? WHERE hash=? AND pack=(SELECT id FROM packs "
               "WHERE name=?) AND EXISTS (SELECT 1 FROM packs WHERE name=?);");
  st.bind(1, to.pack)
      .bind(2, static_cast<int64_t>(to.frame_offset))
      .bind(3, static_cast<int64_t>(to.frame_length))
      .bind(4, static_cast<int64_t>(to.offset))
      .bind(5, static_cast<int64_t>(to.length))
      .bind_blob(6, hash_key(to.hash))
      .bind(7, from)
      .bind(8, to.pack);
  Status s = st.run();
  // The count of changes says something about this update only if it ran, hence the test of s
  // first.
  moved = s.ok() && st.changes() > 0;
  return s.context("cannot move a chunk");
}

// Ok does not mean that the pack is gone: callers must look at left. Above 0, that many chunks are
// still referenced and the pack keeps its row, though its unreferenced chunks have been deleted
// already.
Status db_remove_pack(Db& db, const std::string& pack, int64_t& left) {
  left = 0;
  {
    // Chunks go before the pack, since they are found through the pack's id, which is looked up by
    // name.
    Statement st(db,
                 "DELETE FROM chunks WHERE refs<=0 AND pack=(SELECT id FROM packs WHERE name=?);");
    Status s = st.bind(1, pack).run();
    if (!s.ok()) return s.context("cannot remove the chunks of pack " + pack);
  }
  {
    Statement st(db, "SELECT COUNT(*) FROM chunks WHERE pack=(SELECT id FROM packs WHERE name=?);");
    st.bind(1, pack);
    if (st.step()) left = st.int_at(0);
    Status s = read_status(st, "cannot read the index");
    if (!s.ok()) return s;
  }
  // Deleting the pack row now would leave referenced chunks without a pack, which the locator
  // reports as a missing blob.
  if (left > 0) return Status::Ok();
  Statement st(db, "DELETE FROM packs WHERE name=?;");
  return st.bind(1, pack).run().context("cannot remove pack " + pack);
}

Status db_pack_names(Db& db, std::vector<std::string>& out) {
  out.clear();
  Statement st(db, "SELECT name FROM packs ORDER BY name;");
  if (!st.ok()) return st.status().context("cannot read the index");
  while (st.step()) out.push_back(st.text_at(0));
  return read_status(st, "cannot read the index");
}

// Gives each content that names at least one of the chunks, once and in order of digest. The
// hashes of a list are packed into one value, so every list is read and decoded: the cost grows
// with the whole index, not with the number of chunks asked for.
Status db_contents_using(Db& db, const std::vector<std::string>& chunks,
                         std::vector<std::string>& out) {
  out.clear();
  if (chunks.empty()) return Status::Ok();
  // Compared as text with what to_hex() writes, so the hashes given must be in the same letter
  // case.
  const std::set<std::string> wanted(chunks.begin(), chunks.end());
  std::set<std::string> found;
  {
    Statement st(db, "SELECT digest,chunks FROM lists;");
    if (!st.ok()) return st.status().context("cannot read the index");
    while (st.step())
      for (const std::string& h : decode_list(st.text_at(1)))
        if (wanted.count(h)) {
          found.insert(st.text_at(0));
          break;
        }
    Status s = read_status(st, "cannot read the index");
    if (!s.ok()) return s;
  }
  Statement st(db, "SELECT hash FROM chunks WHERE self=1;");
  while (st.step()) {
    // For a self chunk the hash is also the content's digest, so it goes into the result as it is.
    const std::string h = hash_at(st, 0);
    if (wanted.count(h)) found.insert(h);
  }
  out.assign(found.begin(), found.end());
  return read_status(st, "cannot read the index");
}

Status db_packed_contents(Db& db, std::vector<std::string>& out) {
  out.clear();
  // Both in the order of their keys, which for a chunk's bytes is the order of its hex: merged.
  std::vector<std::string> listed, selves;
  {
    Statement st(db, "SELECT digest FROM lists ORDER BY digest;");
    if (!st.ok()) return st.status().context("cannot read the index");
    while (st.step()) listed.push_back(st.text_at(0));
    Status s = read_status(st, "cannot read the index");
    if (!s.ok()) return s;
  }
  Statement st(db, "SELECT hash FROM chunks WHERE self=1 ORDER BY hash;");
  if (!st.ok()) return st.status().context("cannot read the index");
  while (st.step()) selves.push_back(hash_at(st, 0));
  Status s = read_status(st, "cannot read the index");
  if (!s.ok()) return s;
  out.reserve(listed.size() + selves.size());
  // The union needs both inputs sorted, which the two ORDER BY clauses provide. A digest found in
  // both comes out once.
  std::set_union(listed.begin(), listed.end(), selves.begin(), selves.end(),
                 std::back_inserter(out));
  return Status::Ok();
}

// The blobs row stays, so a content that a version names is loose again afterwards. Each call
// prepares four statements; BlobRemover keeps its own for many removals.
Status db_drop_content_list(Db& db, const std::string& digest) { return ListDrop(db).run(digest); }

struct BlobRemover::Rep {
  explicit Rep(Db& d)
      : drop(d),
        st(d, "DELETE FROM blobs WHERE digest=?;"),
        noted(d, "DELETE FROM unpacked WHERE digest=?;") {}
  // Kept with the two deletes so that a run of removals prepares each statement once.
  ListDrop drop;
  Statement st, noted;
};

BlobRemover::BlobRemover(Db& db) : rep_(std::make_unique<Rep>(db)) {}
BlobRemover::~BlobRemover() = default;

Status BlobRemover::remove(const std::string& digest) {
  // The content's list goes with its row, and with it the references of its chunks.
  Status s = rep_->drop.run(digest);
  // This delete has to come before the one on unpacked, because it is what makes the trigger write
  // there.
  if (s.ok()) s = rep_->st.bind(1, digest).run();
  // What the delete's trigger noted is done already.
  if (s.ok()) s = rep_->noted.bind(1, digest).run();
  return s.context("cannot remove a blob row");
}

// Gives up the self marks of contents whose blobs rows were deleted without BlobRemover, as noted
// in unpacked. A digest that has a row again by now is left out, so its chunk keeps its mark.
// Lists are not touched here.
Status db_settle_unpacked(Db& db) {
  std::vector<std::string> gone;
  {
    Statement st(db,
                 "SELECT digest FROM unpacked u WHERE NOT EXISTS (SELECT 1 FROM blobs b WHERE "
                 "b.digest=u.digest);");
    if (!st.ok()) return st.status().context("cannot read the index");
    while (st.step()) gone.push_back(st.text_at(0));
    Status s = read_status(st, "cannot read the index");
    if (!s.ok()) return s;
  }
  // The test on self=1 makes this a no-op for a noted digest that was never a chunk of its own.
  Statement self(db, "UPDATE chunks SET refs=refs-1,self=0 WHERE hash=? AND self=1;");
  for (const std::string& digest : gone) {
    Status s = self.bind_blob(1, hash_key(digest)).run();
    if (!s.ok()) return s.context("cannot drop the chunk of " + digest);
  }
  // Clears all notes, also those of digests that have their row back. It runs only after every
  // update worked, so a failure keeps the notes for another call.
  Statement done(db, "DELETE FROM unpacked;");
  return done.run().context("cannot drop the chunks of removed contents");
}

// Deletes the rows whatever their refs say and leaves lists as they are: a content whose list
// still names one of them then fails in the locator with "missing blob". A hash without a row is
// passed over.
Status db_remove_chunks(Db& db, const std::vector<std::string>& hashes) {
  Statement st(db, "DELETE FROM chunks WHERE hash=?;");
  for (const std::string& h : hashes) {
    Status s = st.bind_blob(1, hash_key(h)).run();
    if (!s.ok()) return s.context("cannot remove a chunk row");
  }
  return Status::Ok();
}

}  // namespace kestrold
