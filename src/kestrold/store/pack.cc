// Packs: the content-defined chunker, the frames chunks are kept in (zstd when it saves space),
// the writer of new packs with its durability order, the sequential scan that verify uses, and
// the verified read of one chunk. The layout is stated in pack_files.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/files.h"
#include "base/hash.h"
#include "base/library.h"
#include "store/blob_files.h"
#include "store/pack_files.h"

namespace kestrold {
namespace {

// A frame is kept compressed only when that saves at least this fraction of it.
constexpr std::size_t kMinSavingDivisor = 32;
constexpr int kProbeLevel = 1;
// Coders above this level try the fastest one first.
constexpr int kProbeAbove = 3;
// A pack is closed, and the next frame begins a new one, past this size.
constexpr uint64_t kPackTargetBytes = 32u << 20;
// A pack larger than this is no pack kestrold wrote; a scan refuses to read it whole.
constexpr uint64_t kMaxPackBytes = 1u << 30;
constexpr mode_t kPrivateFile = 0600;

// The gear table of the chunker: 256 fixed pseudo-random words (splitmix64 from a fixed seed),
// so that every run cuts the same content at the same places.
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x6b6573747231646bULL;
  for (auto& v : g) {
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<uint64_t, 256> kGear = make_gear();
// Normalized chunking: a boundary is harder to meet before the average size (more bits must be
// zero) and easier after it, which draws sizes towards the average. The top bits of the gear
// hash depend on the last 64 bytes.
constexpr uint64_t kMaskBefore = ~0ULL << (64 - 18);
constexpr uint64_t kMaskAfter = ~0ULL << (64 - 14);

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::size_t chunk_length(const char* data, std::size_t n) {
  if (n <= kMinChunk) return n;
  const std::size_t limit = std::min(n, kMaxChunk);
  const std::size_t normal = std::min(limit, kAverageChunk);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint64_t fp = 0;
  std::size_t i = kMinChunk;
  for (; i < normal; ++i) {
    fp = (fp << 1) + kGear[p[i]];
    if (!(fp & kMaskBefore)) return i + 1;
  }
  for (; i < limit; ++i) {
    fp = (fp << 1) + kGear[p[i]];
    if (!(fp & kMaskAfter)) return i + 1;
  }
  return limit;
}

ChunkCutter::ChunkCutter(std::function<Status(std::string_view)> on_chunk)
    : on_chunk_(std::move(on_chunk)) {}

Status ChunkCutter::feed(std::string_view bytes) {
  // Whole chunks are cut from the bytes given where nothing waits before them; only a tail
  // shorter than the longest chunk is kept.
  // The tail stays in the same buffer from one piece to the next: a buffer made anew for each
  // piece would cost its pages' faults every time.
  const bool waiting = !buf_.empty();
  if (waiting) {
    buf_.append(bytes);
    bytes = buf_;
  }
  std::size_t at = 0;
  while (bytes.size() - at >= kMaxChunk) {
    const std::size_t n = chunk_length(bytes.data() + at, bytes.size() - at);
    Status s = on_chunk_(bytes.substr(at, n));
    if (!s.ok()) return s;
    at += n;
  }
  if (waiting)
    buf_.erase(0, at);
  else
    buf_.assign(bytes.substr(at));
  return Status::Ok();
}

Status ChunkCutter::end() {
  std::string_view bytes = buf_;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = chunk_length(bytes.data() + at, bytes.size() - at);
    Status s = on_chunk_(bytes.substr(at, n));
    if (!s.ok()) return s;
    at += n;
  }
  buf_.clear();
  return Status::Ok();
}

FramePlan::FramePlan(Stored stored) : stored_(std::move(stored)) {}

Status FramePlan::place(std::string hash, uint32_t length, Place& where) {
  where = Place::kNowhere;
  if (!placed_.count(hash)) {
    bool found = false;
    Status s = stored_(hash, found);
    if (!s.ok()) return s;
    if (!found) {
      where = frame_bytes_ == 0 || frame_bytes_ + length <= kContentFrameBytes ? Place::kThisFrame
                                                                               : Place::kNextFrame;
      if (where == Place::kNextFrame) frame_bytes_ = 0;
      frame_bytes_ += length;
    }
    placed_.insert(hash);
  }
  list_.chunks.push_back(std::move(hash));
  return Status::Ok();
}

ContentPacker::ContentPacker(Stored stored, Stage stage)
    : plan_(std::move(stored)), stage_(std::move(stage)), cutter_([this](std::string_view c) {
        FramePlan::Place where;
        Status s =
            plan_.place(sha256_hex(c.data(), c.size()), static_cast<uint32_t>(c.size()), where);
        if (!s.ok() || where == FramePlan::Place::kNowhere) return s;
        if (where == FramePlan::Place::kNextFrame) s = flush();
        if (!s.ok()) return s;
        frame_.push_back({plan_.list().chunks.back(), static_cast<uint32_t>(c.size())});
        frame_raw_ += c;
        return Status::Ok();
      }) {}

Status ContentPacker::flush() {
  if (frame_.empty()) return Status::Ok();
  Status s = stage_(frame_, frame_raw_);
  frame_.clear();
  frame_raw_.clear();
  return s;
}

Status ContentPacker::feed(std::string_view bytes) { return cutter_.feed(bytes); }

Status ContentPacker::end() {
  Status s = cutter_.end();
  return s.ok() ? flush() : s;
}

ContentPacker::Stage append_frames(PackWriter& packs, FrameCoder& coder,
                                   std::vector<ChunkRef>& added) {
  return [&packs, &coder, &added](const std::vector<ChunkIn>& chunks, std::string_view raw) {
    std::vector<ChunkRef> refs;
    Status s = packs.append(coder, chunks, raw, refs);
    added.insert(added.end(), refs.begin(), refs.end());
    return s;
  };
}

bool is_pack_name(const std::string& name) {
  const std::size_t suffix = std::strlen(kPackSuffix);
  if (name.size() != 32 + suffix || name.compare(32, suffix, kPackSuffix) != 0) return false;
  for (std::size_t i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(name[i])) return false;
  return true;
}

// The zstd levels, by measurement over a tree of headers and documentation cut in frames of
// 256 KiB and 1 MiB: level 1 keeps 2-7% more than level 3, which compresses at 550-600 MB/s on
// one core; level 6 saves another 4% at a third of the speed, worth it for `pack` and gc, not on
// the recording's reader threads; past level 9 the gain is under 1% at a fifth of the speed.
// Each context is made at its first use: a reader never compresses, and a writer seldom reads.
//
// zstd itself is loaded by a coder's first context, not by every command at start-up: most
// commands never meet a compressed frame.
// clang-format off
#define KESTROLD_LIBZSTD_FUNCTIONS(X) \
  X(ZSTD_createCCtx) X(ZSTD_freeCCtx) X(ZSTD_createDCtx) X(ZSTD_freeDCtx) X(ZSTD_compressCCtx) \
  X(ZSTD_decompressDCtx) X(ZSTD_compressBound) X(ZSTD_isError)
// clang-format on

struct Libzstd {
  SharedLibrary library;
  KESTROLD_LIBZSTD_FUNCTIONS(KESTROLD_LIBRARY_POINTER)

  Status load() {
    if (Status s =
            library.load(KESTROLD_LIBZSTD_SONAME, "packed contents", KESTROLD_LIBZSTD_PACKAGE);
        !s.ok())
      return s;
    KESTROLD_LIBZSTD_FUNCTIONS(KESTROLD_LIBRARY_BIND)
    return Status::Ok();
  }
};

struct FrameCoder::Rep {
  int level = kRecordingLevel;
  Libzstd zstd;
  bool tried = false;
  Status loaded;    // once tried: why zstd cannot be used, for every later call
  std::string out;  // a frame's compressed bytes
  ZSTD_CCtx* c_ = nullptr;
  ZSTD_DCtx* d_ = nullptr;
  Status library() {
    if (!tried) {
      tried = true;
      loaded = zstd.load();
    }
    return loaded;
  }
  Status c(ZSTD_CCtx*& context) {
    if (Status s = library(); !s.ok()) return s;
    if (!c_ && !(c_ = zstd.ZSTD_createCCtx())) throw std::bad_alloc();
    context = c_;
    return Status::Ok();
  }
  Status d(ZSTD_DCtx*& context) {
    if (Status s = library(); !s.ok()) return s;
    if (!d_ && !(d_ = zstd.ZSTD_createDCtx())) throw std::bad_alloc();
    context = d_;
    return Status::Ok();
  }
  ~Rep() {
    if (c_) zstd.ZSTD_freeCCtx(c_);
    if (d_) zstd.ZSTD_freeDCtx(d_);
  }
};

FrameCoder::FrameCoder(int level) : rep_(std::make_unique<Rep>()) { rep_->level = level; }
FrameCoder::~FrameCoder() = default;

Status FrameCoder::ready() { return rep_->library(); }

bool parse_frame_head(std::string_view data, FrameHead& head) {
  if (data.size() < kFrameHeadBytes || get32(data.data()) != kFrameMagic) return false;
  const auto codec = static_cast<unsigned char>(data[4]);
  if (codec > static_cast<unsigned char>(Codec::kZstd)) return false;
  head.codec = static_cast<Codec>(codec);
  const uint32_t count = get32(data.data() + 8);
  head.raw_length = get32(data.data() + 12);
  head.stored_length = get32(data.data() + 16);
  if (count == 0 || count > kMaxFrameChunks || head.raw_length > kMaxFrameRaw ||
      head.stored_length > kMaxFrameRaw + kMaxFrameRaw / 8 ||
      (head.codec == Codec::kRaw && head.stored_length != head.raw_length))
    return false;
  if (data.size() < kFrameHeadBytes + kFrameEntryBytes * count) return false;
  head.chunks.resize(count);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = data.data() + kFrameHeadBytes + kFrameEntryBytes * i;
    head.chunks[i].length = get32(e);
    head.chunks[i].hash = to_hex(e + 4, 32);
    sum += head.chunks[i].length;
  }
  return sum == head.raw_length;
}

Status PackFiles::decode_frame(FrameCoder& coder, std::string_view data, const FrameHead& head,
                               std::string& raw) {
  const std::size_t at = head.head_bytes();
  if (data.size() != at + head.stored_length) return Status::Corrupt("corrupt pack frame");
  raw.resize(head.raw_length);
  if (head.codec == Codec::kRaw) {
    std::memcpy(raw.data(), data.data() + at, head.raw_length);
    return Status::Ok();
  }
  ZSTD_DCtx* context = nullptr;
  if (Status s = coder.rep_->d(context); !s.ok()) {
    raw.clear();
    return s;
  }
  const Libzstd& zstd = coder.rep_->zstd;
  const std::size_t n = zstd.ZSTD_decompressDCtx(context, raw.data(), raw.size(), data.data() + at,
                                                 head.stored_length);
  if (zstd.ZSTD_isError(n) || n != head.raw_length) {
    raw.clear();
    return Status::Corrupt("corrupt pack frame");
  }
  return Status::Ok();
}

// ---------------------------------------------------------------- writing

namespace {

struct OpenPack {
  std::string name, tmp;  // tmp relative to the packs directory, empty once published
  Fd fd;
  uint64_t size = 0;
  bool synced = false;
};

}  // namespace

struct PackWriter::Rep {
  explicit Rep(Store& s) : store(s) {}
  Store& store;
  mutable Mutex mu;
  std::shared_ptr<WriterLock> writer GUARDED_BY(mu);
  Fd dir GUARDED_BY(mu);
  bool new_dir GUARDED_BY(mu) = false;
  std::vector<std::unique_ptr<OpenPack>> packs GUARDED_BY(mu);
  uint64_t bytes GUARDED_BY(mu) = 0;

  // The pack the next frame of `size` bytes goes to, begun when needed.
  Status current(uint64_t size, OpenPack*& out) REQUIRES(mu);
};

Status PackWriter::Rep::current(uint64_t size, OpenPack*& out) {
  if (!packs.empty() && packs.back()->tmp.size() &&
      (packs.back()->size + size <= kPackTargetBytes || packs.back()->size == kPackHeaderBytes)) {
    out = packs.back().get();
    return Status::Ok();
  }
  const std::string dir_path = store.packs_dir();
  if (!dir.ok()) {
    bool exists = false;
    Status s = exists_at(dir_path, exists);
    if (!s.ok()) return s;
    new_dir = !exists;
    if (!exists && !make_private_dir_at(AT_FDCWD, dir_path.c_str()) && errno != EEXIST)
      return errno_status("cannot create " + dir_path);
    dir = Fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir.ok()) return errno_status("cannot open " + dir_path);
  }
  if (!writer) {
    Status s = StoreWriters::writer(store, writer);
    if (!s.ok()) return s;
  }
  auto p = std::make_unique<OpenPack>();
  p->name = random_hex(16) + kPackSuffix;
  p->tmp = StoreWriters::temp_leaf(store, *writer);
  p->fd = Fd(::openat(dir.get(), p->tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      kPrivateFile));
  if (!p->fd.ok()) return errno_status("cannot create " + dir_path + "/" + p->tmp);
  Status s = write_all(p->fd.get(), kPackMagic, kPackHeaderBytes);
  if (!s.ok()) {
    ::unlinkat(dir.get(), p->tmp.c_str(), 0);
    return s.context("cannot write " + dir_path + "/" + p->tmp);
  }
  p->size = kPackHeaderBytes;
  packs.push_back(std::move(p));
  out = packs.back().get();
  return Status::Ok();
}

PackWriter::PackWriter(Store& store) : rep_(std::make_unique<Rep>(store)) {}

PackWriter::~PackWriter() {
  MutexLock hold(rep_->mu);
  for (const auto& p : rep_->packs)
    if (!p->tmp.empty()) ::unlinkat(rep_->dir.get(), p->tmp.c_str(), 0);
}

Status PackWriter::append(FrameCoder& coder, const std::vector<ChunkIn>& chunks,
                          std::string_view raw, std::vector<ChunkRef>& refs) {
  refs.clear();
  if (chunks.empty() || chunks.size() > kMaxFrameChunks || raw.size() > kMaxFrameRaw)
    return Status::InvalidArgument("a frame of " + std::to_string(raw.size()) + " bytes");
  std::string head;
  head.reserve(kFrameHeadBytes + kFrameEntryBytes * chunks.size());
  put32(head, kFrameMagic);
  head.append(4, '\0');  // the codec and three spare bytes
  put32(head, static_cast<uint32_t>(chunks.size()));
  put32(head, static_cast<uint32_t>(raw.size()));
  put32(head, 0);  // the stored length, set below
  for (const ChunkIn& c : chunks) {
    put32(head, c.length);
    head += from_hex(c.hash);
  }
  ZSTD_CCtx* context = nullptr;
  if (Status s = coder.rep_->c(context); !s.ok()) return s;
  const Libzstd& zstd = coder.rep_->zstd;
  // The coder's buffer is kept from one frame to the next: one made for each frame would cost
  // its zeroing and its pages' faults every time.
  std::string& out = coder.rep_->out;
  const std::size_t bound = zstd.ZSTD_compressBound(raw.size());
  if (out.size() < bound) out.resize(bound);
  // A coder above the recording's level first tries the frame at the fastest: bytes that do not
  // compress (media, archives, random data) are then stored as they are without the slow
  // level's attempt, which costs several times as much on them.
  bool pays = true;
  if (coder.rep_->level > kProbeAbove) {
    std::size_t p =
        zstd.ZSTD_compressCCtx(context, out.data(), bound, raw.data(), raw.size(), kProbeLevel);
    pays = !zstd.ZSTD_isError(p) && p < raw.size() - raw.size() / kMinSavingDivisor;
  }
  std::size_t n = pays ? zstd.ZSTD_compressCCtx(context, out.data(), bound, raw.data(), raw.size(),
                                                coder.rep_->level)
                       : raw.size();
  Codec codec = Codec::kZstd;
  if (!pays || zstd.ZSTD_isError(n) || n >= raw.size() - raw.size() / kMinSavingDivisor) {
    codec = Codec::kRaw;
    n = raw.size();
  }
  const char* body = codec == Codec::kRaw ? raw.data() : out.data();
  head[4] = static_cast<char>(codec);
  for (int i = 0; i < 4; ++i) head[16 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  const uint64_t frame_size = head.size() + n;

  Rep& r = *rep_;
  int fd = -1;
  uint64_t offset = 0;
  std::string name, shown;
  {
    MutexLock hold(r.mu);
    OpenPack* p = nullptr;
    Status s = r.current(frame_size, p);
    if (!s.ok()) return s;
    fd = p->fd.get();
    offset = p->size;
    p->size += frame_size;
    p->synced = false;
    r.bytes += frame_size;
    name = p->name;
    shown = r.store.packs_dir() + "/" + p->tmp;
  }
  // Frames of several threads go to their own places of the file at once.
  Status s = pwrite_all(fd, head.data(), head.size(), offset);
  if (s.ok()) s = pwrite_all(fd, body, n, offset + head.size());
  if (!s.ok()) return s.context("cannot write " + shown);
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(frame_size),
                    SYNC_FILE_RANGE_WRITE);
  uint32_t at = 0;
  for (const ChunkIn& c : chunks) {
    ChunkRef ref;
    ref.hash = c.hash;
    ref.pack = name;
    ref.frame_offset = offset;
    ref.frame_length = static_cast<uint32_t>(frame_size);
    ref.offset = at;
    ref.length = c.length;
    at += c.length;
    refs.push_back(std::move(ref));
  }
  return Status::Ok();
}

Status PackWriter::sync_data() {
  Rep& r = *rep_;
  MutexLock hold(r.mu);
  for (const auto& p : r.packs) {
    if (p->synced || p->tmp.empty()) continue;
    if (::fsync(p->fd.get()) != 0) return errno_status("cannot sync " + r.store.packs_dir());
    p->synced = true;
  }
  return Status::Ok();
}

Status PackWriter::publish() {
  Status s = sync_data();
  if (!s.ok()) return s;
  Rep& r = *rep_;
  MutexLock hold(r.mu);
  bool any = false;
  for (const auto& p : r.packs) {
    if (p->tmp.empty()) continue;
    if (::renameat(r.dir.get(), p->tmp.c_str(), r.dir.get(), p->name.c_str()) != 0)
      return errno_status("cannot store pack " + r.store.pack_path(p->name));
    p->tmp.clear();
    any = true;
  }
  if (!any) return Status::Ok();
  r.writer.reset();
  if (::fsync(r.dir.get()) != 0) return errno_status("cannot sync " + r.store.packs_dir());
  if (r.new_dir) {
    s = sync_dir(parent_of(r.store.packs_dir()));
    if (!s.ok()) return s;
    r.new_dir = false;
  }
  return Status::Ok();
}

std::vector<PackInfo> PackWriter::packs() const {
  MutexLock hold(rep_->mu);
  std::vector<PackInfo> out;
  for (const auto& p : rep_->packs) out.push_back({p->name, p->size});
  return out;
}

uint64_t PackWriter::bytes() const {
  MutexLock hold(rep_->mu);
  return rep_->bytes;
}

bool PackWriter::empty() const {
  MutexLock hold(rep_->mu);
  return rep_->packs.empty();
}

// ---------------------------------------------------------------- reading

Status scan_pack(const std::string& path, FrameCoder& coder,
                 const std::function<void(const ScannedFrame&)>& seen) {
  std::string data;
  Status s = read_regular_file(path, kMaxPackBytes, data);
  if (!s.ok()) return s.context("cannot read " + path);
  if (data.size() < kPackHeaderBytes || data.compare(0, kPackHeaderBytes, kPackMagic) != 0)
    return Status::Corrupt("not a pack");
  const std::string name = path.substr(path.rfind('/') + 1);
  bool lost = false;
  for (std::size_t at = kPackHeaderBytes; at < data.size();) {
    FrameHead head;
    std::string_view rest(data.data() + at, data.size() - at);
    if (!parse_frame_head(rest, head) || head.head_bytes() + head.stored_length > rest.size()) {
      // A damaged header hides where the next frame starts: the scan looks for the next one,
      // whose chunks then prove themselves by their hashes.
      lost = true;
      const std::size_t next = data.find(std::string_view("KFRM", 4), at + 1);
      if (next == std::string::npos) break;
      at = next;
      continue;
    }
    ScannedFrame f;
    f.offset = at;
    f.length = static_cast<uint32_t>(head.head_bytes() + head.stored_length);
    Status d =
        PackFiles::decode_frame(coder, std::string_view(data.data() + at, f.length), head, f.raw);
    // Only damage makes chunks bad: a frame that cannot be decoded here at all ends the scan.
    if (!d.ok() && !d.is_corrupt()) return d;
    const bool decoded = d.ok();
    uint32_t in = 0;
    for (const ChunkIn& c : head.chunks) {
      ChunkRef ref;
      ref.hash = c.hash;
      ref.pack = name;
      ref.frame_offset = at;
      ref.frame_length = f.length;
      ref.offset = in;
      ref.length = c.length;
      f.good.push_back(decoded && sha256_hex(f.raw.data() + in, c.length) == c.hash);
      f.chunks.push_back(std::move(ref));
      in += c.length;
    }
    seen(f);
    at += f.length;
  }
  return lost ? Status::Corrupt("a frame header is damaged") : Status::Ok();
}

Status PackFiles::read_frame(Store& store, FrameCoder& coder, const ChunkRef& ref,
                             std::string& decoded) {
  decoded.clear();
  Store::Rep& r = *store.rep_;
  std::shared_ptr<Fd> fd;
  {
    MutexLock hold(r.read_mu);
    auto it = r.open_packs.find(ref.pack);
    if (it != r.open_packs.end()) fd = it->second;
  }
  if (!fd) {
    const std::string path = store.pack_path(ref.pack);
    auto opened =
        std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!opened->ok()) {
      throw_if_exhausted(errno, path);
      if (errno == ENOENT) return Status::NotFound("missing blob");
      return Status::IOError("cannot read " + path + ": " + std::strerror(errno), errno);
    }
    fd = opened;
    MutexLock hold(r.read_mu);
    // Packs are few; those kept open stay few too.
    constexpr std::size_t kOpenPacks = 64;
    if (r.open_packs.size() >= kOpenPacks) r.open_packs.clear();
    r.open_packs[ref.pack] = fd;
  }
  std::string frame(ref.frame_length, '\0');
  std::size_t got = 0;
  while (got < frame.size()) {
    ssize_t n = retry_on_eintr([&] {
      return ::pread(fd->get(), frame.data() + got, frame.size() - got, ref.frame_offset + got);
    });
    if (n < 0) return Status::IOError(std::strerror(errno), errno);
    if (n == 0) return Status::Corrupt("corrupt blob");  // the pack is shorter than its rows say
    got += static_cast<std::size_t>(n);
  }
  FrameHead head;
  if (!parse_frame_head(frame, head)) return Status::Corrupt("corrupt blob");
  // A frame that cannot be decoded here (zstd could not be loaded) says nothing of the blob.
  if (Status s = PackFiles::decode_frame(coder, frame, head, decoded); !s.ok())
    return s.is_corrupt() ? Status::Corrupt("corrupt blob") : s;
  return Status::Ok();
}

Status PackFiles::chunk_of(const std::string& decoded, const ChunkRef& ref, std::string& raw) {
  raw.clear();
  if (decoded.size() < uint64_t{ref.offset} + ref.length) return Status::Corrupt("corrupt blob");
  raw.assign(decoded, ref.offset, ref.length);
  if (sha256_hex(raw) == ref.hash) return Status::Ok();
  raw.clear();
  return Status::Corrupt("corrupt blob");
}

Status PackFiles::read_chunk(Store& store, FrameCoder& coder, const ChunkRef& ref,
                             std::string& raw) {
  Store::Rep& r = *store.rep_;
  // A cached frame's bytes are taken under the lock and checked outside it.
  bool cached = false;
  {
    MutexLock hold(r.read_mu);
    for (auto it = r.frames.begin(); it != r.frames.end(); ++it) {
      if (it->pack != ref.pack || it->offset != ref.frame_offset) continue;
      if (it->raw.size() < uint64_t{ref.offset} + ref.length) break;
      raw.assign(it->raw, ref.offset, ref.length);
      r.frames.splice(r.frames.begin(), r.frames, it);
      cached = true;
      break;
    }
  }
  if (cached && sha256_hex(raw) == ref.hash) return Status::Ok();
  raw.clear();
  std::string decoded;
  Status s = read_frame(store, coder, ref, decoded);
  if (s.ok()) s = chunk_of(decoded, ref, raw);
  if (!s.ok()) return s;
  // A frame of several chunks is likely read again for the next one.
  if (decoded.size() > ref.length) {
    MutexLock hold(r.read_mu);
    r.frame_bytes += decoded.size();
    r.frames.push_front({ref.pack, ref.frame_offset, std::move(decoded)});
    while (r.frame_bytes > kCachedFrameBytes && r.frames.size() > 1) {
      r.frame_bytes -= r.frames.back().raw.size();
      r.frames.pop_back();
    }
  }
  return Status::Ok();
}

}  // namespace kestrold
