// Content digests through OpenSSL's libcrypto: see hash.h. Every digest goes through the SHA-256
// functions themselves: OpenSSL 3's one-shot SHA256() and its EVP interface look the algorithm
// up in a store shared by every thread, whose lock the reader threads would queue on once per
// chunk; and these are all the program links of libcrypto (statically, see CMakeLists.txt), none
// of the providers and their set-up behind EVP. HMAC is built on them as RFC 2104 gives it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/hash.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"

namespace kestrold {
namespace {

// Large reads keep the disk streaming and the digest busy; 1 MiB is past the point where a
// bigger buffer still helps.
constexpr std::size_t kHashBuffer = 1 << 20;

// The value of each hexadecimal character, either case; -1 for every other byte.
constexpr std::array<int8_t, 256> make_nibbles() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}
constexpr std::array<int8_t, 256> kNibble = make_nibbles();

}  // namespace

std::string to_hex(const void* data, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

bool from_hex(std::string_view hex, char* out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
    const int lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string from_hex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  return from_hex(hex, out.data()) ? out : std::string();
}

std::string sha256_hex(const std::string& data) { return sha256_hex(data.data(), data.size()); }

std::string sha256_hex(const void* data, std::size_t n) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, n);
  SHA256_Final(md, &ctx);
  return to_hex(md, sizeof md);
}

std::string sha256_file(const std::string& path) {
  std::string content;
  if (!read_regular_file(path, UINT64_MAX, content).ok()) content.clear();
  return sha256_hex(content);
}

bool is_digest(const std::string& s) {
  if (s.size() != kDigestChars) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<SHA256_CTX>()) { SHA256_Init(ctx_.get()); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t n) { SHA256_Update(ctx_.get(), data, n); }

std::string Sha256Stream::bytes() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, ctx_.get());
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Sha256Stream::hex() {
  const std::string md = bytes();
  return to_hex(md.data(), md.size());
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  // The key, hashed first when longer than a block, padded with zeros to one block.
  std::string k(SHA256_CBLOCK, '\0');
  if (key.size() > SHA256_CBLOCK) {
    Sha256Stream h;
    h.update(key.data(), key.size());
    k.replace(0, SHA256_DIGEST_LENGTH, h.bytes());
  } else {
    k.replace(0, key.size(), key);
  }
  constexpr char kInnerPad = 0x36, kOuterPad = 0x5c;
  std::string inner_key = k, outer_key = k;
  for (std::size_t i = 0; i < k.size(); ++i) {
    inner_key[i] = static_cast<char>(k[i] ^ kInnerPad);
    outer_key[i] = static_cast<char>(k[i] ^ kOuterPad);
  }
  Sha256Stream inner;
  inner.update(inner_key.data(), inner_key.size());
  inner.update(data.data(), data.size());
  const std::string inner_mac = inner.bytes();
  Sha256Stream outer;
  outer.update(outer_key.data(), outer_key.size());
  outer.update(inner_mac.data(), inner_mac.size());
  return outer.bytes();
}

Status hash_file(const std::string& path, std::string& digest, uint64_t& size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return Status::IOError(std::strerror(errno), errno);
  if (!S_ISREG(st.st_mode)) return Status::InvalidArgument("not a regular file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream sha;
  std::string buf(kHashBuffer, '\0');
  size = 0;
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return Status::IOError(std::strerror(errno), errno);
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  digest = sha.hex();
  return Status::Ok();
}

}  // namespace kestrold
