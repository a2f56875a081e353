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

std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return {};
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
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
