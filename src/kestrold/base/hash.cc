// Content digests through OpenSSL's libcrypto: see hash.h. A digest of bytes in memory goes
// through the SHA-256 functions themselves: OpenSSL 3's one-shot SHA256() and EVP_sha256() look
// the algorithm up in a store shared by every thread, whose lock the reader threads would queue
// on once per chunk.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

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

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("cannot set up SHA-256");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Sha256Stream::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  return to_hex(md, len);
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
