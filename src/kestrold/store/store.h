// The blob store: every distinct content once, either loose, as a file named by its digest at
// root/xx/<digest> (xx the digest's first two characters), or packed: cut into chunks, each
// distinct chunk compressed (when that pays) into a frame of an append-only pack file under
// root/../packs/, the index saying which chunks make a content (base/layout.h). store uses only
// base; where a packed content's chunks lie it asks the ChunkLocator its caller attached.
//
// Invariants: a file under a blob's final name is always the complete blob, and a pack under
// its final name is always complete and durable. Writes go to a temporary name beside it
// (kTempPrefix, the writer's token, a counter) and are renamed into place once durable; a
// writer holds a lock file (.kestrold-writer.<token>) beside the fan-out directories for as long
// as it has temporaries, loose or packs, so that a sweep can tell a dead writer's leftovers from
// a live writer's work. The index decides which blobs and packs are wanted; the store only keeps
// them whole.
//
// Verified before a byte leaves: every read checks what it gives. A loose blob of up to
// kWholeReadBytes is read whole and checked against its name before any of it is given; a
// packed one (or a larger loose one) is streamed: each chunk is checked against its own hash
// before its bytes are given, and the SHA-256 of the whole content is computed as it streams and
// compared at the end, where a mismatch is the reader's last answer (Corrupt). So a caller that
// writes a file (restore, checkout) gives it its name only after that last answer was Ok, and a
// caller that streams to someone (show, /api/blob, sync) reports a mismatch at the end (on
// standard error, by cutting the connection, by not placing the upload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/layout.h"
#include "base/status.h"

namespace kestrold {

class BlobReader;

// Loose blobs up to this size are read whole and checked before any byte is given; larger ones
// stream like packed ones.
constexpr uint64_t kWholeReadBytes = 64u << 20;
// Contents of at least this size are chunked and packed when recorded; smaller ones are written
// loose and packed later by `pack`.
constexpr uint64_t kChunkedFromBytes = 1u << 20;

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

  // Where packed contents are found from now on; null for loose contents only. Not owned; used
  // on the thread that reads.
  void locate_with(ChunkLocator* locator);
  ChunkLocator* locator() const;

  // Opens the blob for a streamed, verified read: loose when its file is there, packed
  // otherwise. NotFound ("missing blob") when neither, IOError when the index or a file could
  // not be read. With readahead, chunks are read and checked on threads of the reader's own
  // ahead of the caller.
  Status open(const std::string& digest, BlobReader& reader, bool readahead = false);
  // The same from its packs alone, whether or not a loose file is there too.
  Status open_packed(const std::string& digest, BlobReader& reader);
  // Whether the blob's loose file is there (a regular file), without reading it.
  bool loose(const std::string& digest);

  // The pack files: their directory, a pack's path, and the names of those complete (no
  // temporaries).
  std::string packs_dir() const;
  std::string pack_path(const std::string& name) const;
  Status pack_names(std::vector<std::string>& out);
  // The chunk's raw bytes, checked against its hash (Corrupt "corrupt chunk" otherwise).
  Status read_chunk(const ChunkRef& ref, std::string& raw);
  // Removes a pack no row names any more, and syncs its directory. Ok when it is gone already.
  Status remove_pack(const std::string& name);
  // Removes the loose file of a blob that is packed.
  Status remove_loose(const std::string& digest);
  // Removes the fan-out directories that hold nothing (a writer makes its own again).
  void remove_empty_fans();

  std::string root;

 private:
  friend struct StoreWriters;  // the store's own writers, in store/blob_files.h
  friend struct PackFiles;     // its packs' readers, in store/pack_files.h
  Status open_chunks(BlobReader& reader, bool readahead);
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

// A streamed read of one blob, verified as store.h's header states. Made by Store::open.
class BlobReader {
 public:
  BlobReader();
  ~BlobReader();  // stops its threads
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  // The content's size, known once open.
  uint64_t size() const;
  // The next piece of checked bytes, valid until the next call; an empty piece at the end, once
  // the whole content's digest matched. Corrupt ("corrupt blob") when a chunk or the whole does
  // not match, NotFound ("missing blob") when a pack or chunk is gone, IOError when a file could
  // not be read; every later call answers the same.
  Status next(std::string_view& piece);
  // Every piece to sink, in order; what failed, the reader's or the sink's, otherwise.
  template <class Sink>
  Status each(Sink&& sink) {
    for (;;) {
      std::string_view piece;
      Status s = next(piece);
      if (!s.ok() || piece.empty()) return s;
      s = sink(piece);
      if (!s.ok()) return s;
    }
  }

 private:
  friend class Store;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

constexpr int kRecordingLevel = 9;
constexpr int kPackingLevel = 9;
// `pack` and gc group small contents and the chunks they move into frames of up to this many raw
// bytes and chunks, which compress together; reading one content decodes its whole frame.
constexpr std::size_t kGroupedFrameBytes = 8u << 20;
constexpr std::size_t kMaxChunksPerFrame = 4096;

// Compresses and decompresses frames, with contexts kept from one call to the next. One per
// thread.
class FrameCoder {
 public:
  // Frames written while recording are compressed at kRecordingLevel, those `pack` and gc write
  // at kPackingLevel (see pack.cc for the measurement behind both).
  explicit FrameCoder(int level = kRecordingLevel);
  ~FrameCoder();
  FrameCoder(const FrameCoder&) = delete;
  FrameCoder& operator=(const FrameCoder&) = delete;
  // Whether frames can be coded here: zstd is loaded by the first frame that needs it, and a
  // failure to load it is no damage of what is read. The failure says what to install.
  Status ready();

 private:
  friend class PackWriter;
  friend struct PackFiles;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Where content-defined boundaries cut a content of at least kChunkedFromBytes: an average
// chunk near 64 KiB, none below 16 KiB or above 256 KiB but the last. An insertion moves only
// the boundaries around it.
constexpr std::size_t kMinChunk = 16u << 10;
constexpr std::size_t kAverageChunk = 64u << 10;
constexpr std::size_t kMaxChunk = 256u << 10;
// The length of the chunk that starts at data: a boundary within the first n bytes, or n when
// there is none there (n <= kMaxChunk). A caller with more bytes to come passes at least
// kMaxChunk of them.
std::size_t chunk_length(const char* data, std::size_t n);

// One chunk to put in a frame: its hash and length; the raw bytes of a frame's chunks follow each
// other.
struct ChunkIn {
  std::string hash;
  uint32_t length = 0;
};

// Writes new packs: frames appended under temporary names (several threads at once, each with
// its own coder), a new pack begun past a few tens of MiB, then every pack flushed, renamed into
// place and its directory synced. What is never published is removed on destruction.
class PackWriter {
 public:
  explicit PackWriter(Store& store);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;
  // Appends one frame of the chunks whose raw bytes are `raw`, zstd-compressed when that saves
  // space, stored raw otherwise; refs receive where each chunk lies (pack name included).
  Status append(FrameCoder& coder, const std::vector<ChunkIn>& chunks, std::string_view raw,
                std::vector<ChunkRef>& refs);
  // Makes the frames durable; may be called without the index's write lock.
  Status sync_data();
  // sync_data(), then the packs renamed into place and their directory synced. Call while
  // holding the index's write lock, before committing a row that names them.
  Status publish();
  // The packs written so far (complete once published).
  std::vector<PackInfo> packs() const;
  uint64_t bytes() const;
  bool empty() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Cuts a content given in pieces at the boundaries chunk_length() finds, and hands each chunk to
// on_chunk in order; a failure of on_chunk ends the cutting with it.
class ChunkCutter {
 public:
  explicit ChunkCutter(std::function<Status(std::string_view)> on_chunk);
  Status feed(std::string_view bytes);
  Status end();  // the chunks left

 private:
  std::function<Status(std::string_view)> on_chunk_;
  std::string buf_;
};

// New chunks of one content are written together in frames of up to this many raw bytes, which
// compress as one while each chunk stays its own for the next versions to share.
constexpr std::size_t kContentFrameBytes = 1u << 20;

// Where each chunk of one content goes, in order: nowhere when the content named it before or it
// is stored already (stored() says), else into the frame being filled, or into a new one when
// it would take that frame past kContentFrameBytes. list() gets every chunk's hash in order.
class FramePlan {
 public:
  using Stored = std::function<Status(const std::string& hash, bool& found)>;
  enum class Place { kNowhere, kThisFrame, kNextFrame };
  explicit FramePlan(Stored stored);
  Status place(std::string hash, uint32_t length, Place& where);
  ContentList& list() { return list_; }

 private:
  Stored stored_;
  ContentList list_;
  std::set<std::string> placed_;
  std::size_t frame_bytes_ = 0;
};

// Cuts a content given in pieces into chunks and packs those that are new, as FramePlan places
// them: each frame is handed to stage() (its raw bytes its chunks' one after the other) once the
// next chunk does not fit, and at end().
class ContentPacker {
 public:
  using Stored = FramePlan::Stored;
  using Stage = std::function<Status(const std::vector<ChunkIn>& chunks, std::string_view raw)>;
  ContentPacker(Stored stored, Stage stage);
  Status feed(std::string_view bytes);
  Status end();
  ContentList& list() { return plan_.list(); }

 private:
  Status flush();
  FramePlan plan_;
  Stage stage_;
  std::vector<ChunkIn> frame_;
  std::string frame_raw_;
  ChunkCutter cutter_;
};

// Contents of this size or more are worth packing on a pipeline of threads of their own.
constexpr uint64_t kPipelinedFromBytes = 64u << 20;

// Gives the next bytes of a content: got is 0 at its end.
using ReadPiece = std::function<Status(char* into, std::size_t room, std::size_t& got)>;
// Stages one frame, as ContentPacker's stage() does, with the calling thread's coder.
using StageFrame = std::function<Status(FrameCoder& coder, const std::vector<ChunkIn>& chunks,
                                        std::string_view raw)>;
// What a PackPipeline read: the content's chunk list (its digest set) and size.
struct PipelinedContent {
  ContentList list;
  uint64_t size = 0;
};
// Packs contents read(), one at a time, on several threads, into the chunks and frames a
// ContentPacker fed the same bytes hands to its stage(), with the same list, and their SHA-256:
// the caller's thread reads, one thread hashes the whole, one cuts, one places the chunks
// (stored() is asked in order, from that thread), and `workers` threads hash the chunks and
// compress and stage the frames, several at once and in any order, each with a coder of its
// own. A few blocks of the content are held at a time; they and the workers' coders are kept
// from one content to the next.
class PackPipeline {
 public:
  explicit PackPipeline(unsigned workers);
  ~PackPipeline();
  PackPipeline(const PackPipeline&) = delete;
  PackPipeline& operator=(const PackPipeline&) = delete;
  // Returns read()'s failure, after which nothing more is read; staging receives the first
  // failure of stored() or stage(), which ends the reading too. A thread's exception is rethrown
  // here, once every thread has stopped. A second caller waits for the first.
  Status pack(const ReadPiece& read, const FramePlan::Stored& stored, const StageFrame& stage,
              PipelinedContent& out, Status& staging);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// A stage() for ContentPacker that appends each frame to packs with coder, adding where its chunks
// went to `added`.
ContentPacker::Stage append_frames(PackWriter& packs, FrameCoder& coder,
                                   std::vector<ChunkRef>& added);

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

  // Appends one chunk of a content to the batch's packs, unless the batch has it already. Safe
  // from several threads at once, each with its own coder. The packs are made durable by
  // sync_data() and put in place by publish(), with the loose blobs.
  // A frame of chunks, as ContentPacker hands it; those the batch has already are left out.
  Status stage_frame(FrameCoder& coder, const std::vector<ChunkIn>& chunks, std::string_view raw);
  // What the batch packed, for the rows written under the write lock: its packs, and its chunks.
  std::vector<PackInfo> packs() const;
  std::vector<ChunkRef> new_chunks() const;
  bool packed_chunk(const std::string& hash) const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// What a sequential read of a pack found in one frame: where it lies, and for each of its chunks
// the hash it claims and whether its bytes match it (the whole frame is bad when it cannot be
// read or decoded: then no chunk matches). raw holds the frame's raw bytes when it decoded.
struct ScannedFrame {
  uint64_t offset = 0;
  uint32_t length = 0;
  std::vector<ChunkRef> chunks;
  std::vector<bool> good;
  std::string raw;
};
// Reads the pack whole from start to end, frame by frame, checking every chunk; each frame goes
// to `seen`. Corrupt when the pack's layout breaks off (the frames before were seen): what
// follows cannot be found.
Status scan_pack(const std::string& path, FrameCoder& coder,
                 const std::function<void(const ScannedFrame&)>& seen);

// Writes the verified blob to dst; false with the reason otherwise ("missing blob" for a digest
// that is not stored, "corrupt blob" for one whose bytes do not match). An existing dst keeps its
// mode and is replaced only on success; a new one gets 0666 less the umask.
bool restore_blob(Store& store, const std::string& digest, const std::string& dst,
                  std::string& err);

}  // namespace kestrold
