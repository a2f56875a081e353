// Content digests: the SHA-256 of a content as 64 lower-case hexadecimal characters, the only
// texts that name a blob, computed whole or over bytes fed in pieces; and the HMAC-SHA256 that
// signs requests to an object store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

struct SHA256state_st;

namespace kestrold {

constexpr std::size_t kDigestChars = 64;

std::string sha256_hex(const std::string& data);
std::string sha256_hex(const void* data, std::size_t n);
// The digest of the regular file's bytes; of no bytes when it cannot be read.
std::string sha256_file(const std::string& path);

// True for exactly 64 lower-case hexadecimal characters.
bool is_digest(const std::string& s);

// Two lower-case hexadecimal characters per byte.
std::string to_hex(const void* data, std::size_t n);
// The bytes two hexadecimal characters each stand for; empty for a text that is not such pairs
// (an empty key matches no hash).
std::string from_hex(std::string_view hex);
// The same into out, which holds hex.size() / 2 bytes; false for a text that is not such pairs.
bool from_hex(std::string_view hex, char* out);

// The HMAC-SHA256 of data under key (RFC 2104): 32 bytes, not hexadecimal.
std::string hmac_sha256(const std::string& key, const std::string& data);

// SHA-256 over bytes fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex();  // the digest of everything fed; call once
  // The same digest as 32 bytes; call once, instead of hex().
  std::string bytes();

 private:
  std::unique_ptr<SHA256state_st> ctx_;
};

// The digest and size of a local file read in large sequential pieces, never through a link.
Status hash_file(const std::string& path, std::string& digest, uint64_t& size);

}  // namespace kestrold
