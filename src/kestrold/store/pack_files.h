// Inside the store module only: the layout of pack files and their frames, the coder's contexts,
// and the packs a store keeps open for reading. No other module includes this header.
//
// A pack is kPackMagic, then frames one after another. A frame is a header, kFrameMagic, the
// codec, the number of its chunks, its raw and stored lengths and, for each chunk, its length and
// SHA-256, followed by the stored bytes (zstd, or the raw bytes themselves). Every number is
// little-endian. A frame holds one chunk of a large content, or several small contents packed
// together so that they compress together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "base/threads.h"
#include "store/blob_files.h"
#include "store/store.h"

namespace kestrold {

constexpr char kPackMagic[] = "KESTROLD-PACK-1\n";  // 16 bytes, the terminator left out
constexpr std::size_t kPackHeaderBytes = 16;
constexpr uint32_t kFrameMagic = 0x4d52464b;  // "KFRM"
constexpr std::size_t kFrameHeadBytes = 20;
constexpr std::size_t kFrameEntryBytes = 36;  // a chunk's length and its 32-byte SHA-256
constexpr const char* kPackSuffix = ".pack";
// The raw bytes of one frame at most: the small contents or moved chunks grouped into one.
constexpr uint32_t kMaxFrameRaw = kGroupedFrameBytes;
constexpr uint32_t kMaxFrameChunks = kMaxChunksPerFrame;
// Raw bytes of decoded frames the store's readers keep for the chunks after the one read.
constexpr std::size_t kCachedFrameBytes = 32u << 20;

enum class Codec : uint8_t { kRaw = 0, kZstd = 1 };

// A frame's header as read.
struct FrameHead {
  Codec codec = Codec::kRaw;
  uint32_t raw_length = 0, stored_length = 0;
  std::vector<ChunkIn> chunks;
  std::size_t head_bytes() const { return kFrameHeadBytes + kFrameEntryBytes * chunks.size(); }
};

// Parses the header at data; false when the bytes there are no frame header of a sane size.
bool parse_frame_head(std::string_view data, FrameHead& head);

struct Store::Rep {
  Mutex mu;
  std::weak_ptr<WriterLock> writer GUARDED_BY(mu);
  std::atomic<unsigned> next_temp{0};
  ChunkLocator* locator = nullptr;
  // What readers share, under its own lock: open packs by name, and the frames decoded last,
  // newest first, up to kCachedFrameBytes of them: readers on several threads each go through
  // their own frames in order.
  Mutex read_mu;
  std::map<std::string, std::shared_ptr<Fd>> open_packs GUARDED_BY(read_mu);
  struct DecodedFrame {
    std::string pack;
    uint64_t offset = 0;
    std::string raw;
  };
  std::list<DecodedFrame> frames GUARDED_BY(read_mu);
  std::size_t frame_bytes GUARDED_BY(read_mu) = 0;
  // One decoder for each reader thread that has used one, handed out in turn.
  std::vector<std::unique_ptr<FrameCoder>> coders GUARDED_BY(read_mu);
};

// The store's readers' shared state: packs kept open, and the frame decoded last, which the next
// small content of the same frame (a checkout goes in path order, as `pack` grouped them) reads
// again without decoding.
struct PackFiles {
  // The raw bytes of the whole frame held in data (header and stored bytes); Corrupt when it
  // does not decode to its raw length.
  static Status decode_frame(FrameCoder& coder, std::string_view data, const FrameHead& head,
                             std::string& raw);
  // The raw bytes of the chunk, checked against its hash.
  static Status read_chunk(Store& store, FrameCoder& coder, const ChunkRef& ref, std::string& raw);
  // The raw bytes of the whole frame that holds the chunk, not checked yet; and the chunk's own
  // bytes out of them, checked against its hash.
  static Status read_frame(Store& store, FrameCoder& coder, const ChunkRef& ref,
                           std::string& decoded);
  static Status chunk_of(const std::string& decoded, const ChunkRef& ref, std::string& raw);
  // The same with the coder the store keeps for reads on the caller's thread.
  static Status read_chunk(Store& store, const ChunkRef& ref, std::string& raw);
};

// A whole name of a pack file: 32 hexadecimal characters and the suffix.
bool is_pack_name(const std::string& name);

}  // namespace kestrold
