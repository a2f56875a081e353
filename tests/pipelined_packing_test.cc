// Tests of the pipelined packing of large contents: the same chunks, frames, list and digest as
// the sequential packer whatever the number of workers, the size of the content or of the pieces
// it is read in; stored() asked in the content's order; and a failure to read, to look up or to
// stage (or an exception) ending the run without a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// What a packing handed out: its frames (their chunks and raw bytes, in the order staged) and the
// hashes stored() was asked about, in order.
struct Packed {
  std::vector<std::pair<std::string, std::string>> frames;
  std::vector<std::string> asked;
  ContentList list;
  uint64_t size = 0;

  // Frames compared whatever the order they were staged in.
  std::vector<std::pair<std::string, std::string>> sorted_frames() const {
    auto f = frames;
    std::sort(f.begin(), f.end());
    return f;
  }
};

std::string names(const std::vector<ChunkIn>& chunks) {
  std::string out;
  for (const ChunkIn& c : chunks) out += c.hash + ":" + std::to_string(c.length) + ",";
  return out;
}

// The chunks a store already holds: those of `content` cut alone.
std::set<std::string> stored_chunks(const std::string& content) {
  std::set<std::string> out;
  ChunkCutter cutter([&](std::string_view c) {
    out.insert(sha256_hex(c.data(), c.size()));
    return Status::Ok();
  });
  EXPECT_OK(cutter.feed(content));
  EXPECT_OK(cutter.end());
  return out;
}

Packed sequential(const std::string& content, const std::set<std::string>& stored) {
  Packed p;
  ContentPacker packer(
      [&](const std::string& hash, bool& found) {
        p.asked.push_back(hash);
        found = stored.count(hash) > 0;
        return Status::Ok();
      },
      [&](const std::vector<ChunkIn>& chunks, std::string_view raw) {
        p.frames.emplace_back(names(chunks), std::string(raw));
        return Status::Ok();
      });
  for (std::size_t at = 0; at < content.size(); at += kMiB)
    EXPECT_OK(packer.feed(std::string_view(content).substr(at, kMiB)));
  EXPECT_OK(packer.end());
  p.list = packer.list();
  p.list.digest = sha256_hex(content);
  p.size = content.size();
  return p;
}

// A read() over content in pieces of at most `piece` bytes, failing with `fails` from `fail_at`.
ReadPiece reader(const std::string& content, std::size_t piece, std::size_t& at,
                 std::size_t fail_at = std::string::npos, Status fails = Status::Ok()) {
  return [&content, piece, &at, fail_at, fails](char* into, std::size_t room, std::size_t& got) {
    if (at >= fail_at) return fails;
    got = std::min({room, piece, content.size() - at});
    std::copy_n(content.data() + at, got, into);
    at += got;
    return Status::Ok();
  };
}

Packed pipelined(PackPipeline& pipeline, const std::string& content,
                 const std::set<std::string>& stored, std::size_t piece) {
  Packed p;
  std::mutex mu;
  std::size_t at = 0;
  PipelinedContent out;
  Status staging;
  Status s = pipeline.pack(
      reader(content, piece, at),
      [&](const std::string& hash, bool& found) {
        p.asked.push_back(hash);  // only ever from the placer's one thread
        found = stored.count(hash) > 0;
        return Status::Ok();
      },
      [&](FrameCoder&, const std::vector<ChunkIn>& chunks, std::string_view raw) {
        std::lock_guard<std::mutex> hold(mu);
        p.frames.emplace_back(names(chunks), std::string(raw));
        return Status::Ok();
      },
      out, staging);
  EXPECT_OK(s);
  EXPECT_OK(staging);
  p.list = out.list;
  p.size = out.size;
  return p;
}

// Around the bounds of the pipeline's blocks (a few MiB) and of a chunk, in random bytes; and a
// content that repeats itself and holds text, some of whose chunks are stored already.
std::vector<std::pair<std::string, std::string>> contents() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string noise = random_bytes(9 * kMiB + kMaxChunk + 1, 11);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kMaxChunk + 1, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1,
        4 * kMiB - kMaxChunk, 4 * kMiB + kMaxChunk - 1, 8 * kMiB + 3, 9 * kMiB + kMaxChunk + 1})
    out.emplace_back(std::to_string(size) + " random bytes", noise.substr(0, size));
  const std::string a = random_bytes(3 * kMiB, 12);
  std::string text;
  for (int i = 0; text.size() < 2 * kMiB; ++i)
    text += "line " + std::to_string(i * 7919 % 100'003) + " of the ledger, paid\n";
  out.emplace_back("repeats and text", a + text + a + "12345" + a.substr(kMiB, kMiB) +
                                           random_bytes(2 * kMiB, 13) + text);
  return out;
}

// Each pipeline packs every content in turn: what it keeps from one to the next must not show.
TEST(PipelinedPacking, SameChunksFramesListAndDigestWhateverTheWorkers) {
  const std::set<std::string> stored = stored_chunks(random_bytes(3 * kMiB, 12).substr(0, kMiB));
  const std::pair<unsigned, std::size_t> setups[] = {
      {1, kMiB}, {2, 100'003}, {4, 3 * kMiB + 17}, {7, 4096}};
  std::vector<std::unique_ptr<PackPipeline>> pipelines;
  for (const auto& setup : setups) pipelines.push_back(std::make_unique<PackPipeline>(setup.first));
  for (const auto& [name, content] : contents()) {
    SCOPED_TRACE(name);
    const Packed want = sequential(content, stored);
    for (std::size_t i = 0; i < pipelines.size(); ++i) {
      const auto [workers, piece] = setups[i];
      SCOPED_TRACE(std::to_string(workers) + " workers, pieces of " + std::to_string(piece));
      const Packed got = pipelined(*pipelines[i], content, stored, piece);
      EXPECT_EQ(got.list.digest, sha256_hex(content));
      EXPECT_EQ(got.list.chunks, want.list.chunks);
      EXPECT_EQ(got.size, content.size());
      EXPECT_EQ(got.asked, want.asked);
      EXPECT_TRUE(got.sorted_frames() == want.sorted_frames())
          << got.frames.size() << " frames, " << want.frames.size() << " wanted";
    }
  }
}

// Which call fails: the stage of the n-th frame, the n-th lookup, or the read from an offset.
struct Failure {
  const char* name;
  int stage_fails_at, lookup_fails_at;
  std::size_t read_fails_at;
};

TEST(PipelinedPacking, AFailureEndsTheRunWithItsStatus) {
  const std::string content = random_bytes(12 * kMiB, 14);
  const Failure cases[] = {
      {"the first frame's stage", 1, 0, std::string::npos},
      {"a later frame's stage", 5, 0, std::string::npos},
      {"the first lookup", 0, 1, std::string::npos},
      {"a later lookup", 0, 40, std::string::npos},
      {"the first read", 0, 0, 0},
      {"a read past several blocks", 0, 0, 9 * kMiB},
  };
  PackPipeline one(1), four(4);
  for (const Failure& f : cases) {
    for (PackPipeline* pipeline : {&one, &four}) {
      SCOPED_TRACE(std::string(f.name) + (pipeline == &one ? ", one worker" : ", four workers"));
      std::mutex mu;
      int staged = 0, looked_up = 0;
      std::size_t at = 0;
      PipelinedContent out;
      Status staging;
      Status read = pipeline->pack(
          reader(content, kMiB, at, f.read_fails_at, Status::IOError("unreadable", EIO)),
          [&](const std::string&, bool& found) {
            found = false;
            return ++looked_up == f.lookup_fails_at ? Status::IOError("no index", EIO)
                                                    : Status::Ok();
          },
          [&](FrameCoder&, const std::vector<ChunkIn>&, std::string_view) {
            std::lock_guard<std::mutex> hold(mu);
            return ++staged == f.stage_fails_at ? Status::IOError("disk full", ENOSPC)
                                                : Status::Ok();
          },
          out, staging);
      if (f.read_fails_at != std::string::npos) {
        EXPECT_EQ(read.message(), "unreadable");
        EXPECT_OK(staging);
        EXPECT_LE(at, f.read_fails_at) << "read on past its failure";
      } else {
        EXPECT_OK(read);
        EXPECT_EQ(staging.message(), f.stage_fails_at ? "disk full" : "no index");
      }
    }
  }
  // A pipeline that failed packs the next content whole.
  for (PackPipeline* pipeline : {&one, &four}) {
    const Packed got = pipelined(*pipeline, content, {}, kMiB);
    EXPECT_EQ(got.list.digest, sha256_hex(content));
    EXPECT_TRUE(got.sorted_frames() == sequential(content, {}).sorted_frames());
  }
}

TEST(PipelinedPacking, AnExceptionOnAWorkerIsRethrownOnceAllStopped) {
  const std::string content = random_bytes(6 * kMiB, 15);
  std::size_t at = 0;
  PipelinedContent out;
  Status staging;
  PackPipeline pipeline(4);
  EXPECT_THROW(pipeline.pack(
                   reader(content, kMiB, at),
                   [](const std::string&, bool& found) {
                     found = false;
                     return Status::Ok();
                   },
                   [](FrameCoder&, const std::vector<ChunkIn>&, std::string_view) -> Status {
                     throw std::bad_alloc();
                   },
                   out, staging),
               std::bad_alloc);
}

}  // namespace
}  // namespace kestrold::testing
