// Where the bytes of a packed content lie: the plain records that the index keeps and the store
// reads by, and the lookup through which a store asks for them. A content is named by the SHA-256
// of its whole bytes; once packed, it is the concatenation of its chunks, in order, each named by
// the SHA-256 of its own bytes and kept in one frame of a pack file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrold {

// One chunk of a content, where it lies: the frame of the pack that holds it (from the frame's
// header, frame_length bytes in all) and its place among the frame's raw bytes.
struct ChunkRef {
  std::string hash;  // SHA-256 of the chunk's raw bytes, hexadecimal
  std::string pack;  // the pack file's name
  uint64_t frame_offset = 0;
  uint32_t frame_length = 0;
  uint32_t offset = 0;  // in the frame's raw bytes
  uint32_t length = 0;  // raw bytes
};

// A content as the list of its chunks, each given by its hash, in order.
struct ContentList {
  std::string digest;
  std::vector<std::string> chunks;
};

// One pack as written: its file's name and size.
struct PackInfo {
  std::string name;
  uint64_t size = 0;
};

// Answers where a content's chunks are. found is false (and chunks empty) for a content that is
// not packed. Implemented by the index, whose locator may be called from several threads at once
// (one at a time on its connection) while the connection's owner waits for them.
class ChunkLocator {
 public:
  virtual ~ChunkLocator() = default;
  virtual Status locate(const std::string& digest, std::vector<ChunkRef>& chunks, bool& found) = 0;
};

}  // namespace kestrold
