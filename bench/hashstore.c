// The floor that recording a tree is measured against: the least work that stores every regular
// file of a tree by content. Each file is read whole, named by its SHA-256 (OpenSSL) and written
// to DST/xx/<digest>, xx being the digest's first two characters; one syncfs makes it all
// durable. Two forms:
//   direct  writes each blob under its final name at once (a crash can leave a partial blob
//           under a final name, so no store that promises whole blobs may do this);
//   temp    writes each blob to a hidden temporary beside its final name, then syncfs, renames
//           every temporary into place and syncs again: the order a store needs when a file
//           under a blob's name must always be whole.
// A blob already under its final name is not written again, so a second run over the same tree
// is the floor of a re-walk. With SHARD and COUNT only every COUNT-th file of the walk (from
// SHARD) is stored, so that COUNT copies run side by side split one tree between them.
//
// usage: hashstore direct|temp DST SRC [SHARD COUNT]
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  kFanOut = 256,
  kFirstBuffer = 1 << 16,
  kFinalName = 2 + 1 + 2 * SHA256_DIGEST_LENGTH + 1,  // "xx/" + digest + NUL
  kTempName = 64,
};

struct pending {
  char final_name[kFinalName];
  char temp_name[kTempName];
};

// Everything one run carries from file to file.
struct run {
  bool temp;
  int dst;  // the destination directory, every name below is relative to it
  unsigned long shard, count, index;
  unsigned char* buf;
  size_t cap;
  struct pending* pending;
  size_t npending, cappending;
  unsigned long stored, present;
};

static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("hashstore: ", stderr);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, ": %s\n", strerror(errno));
  va_end(ap);
  exit(1);
}

static void* grow(void* p, size_t bytes) {
  void* q = realloc(p, bytes);
  if (!q) die("out of memory");
  return q;
}

static void write_all(int fd, const unsigned char* p, size_t n, const char* name) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) die("cannot write %s", name);
    p += w;
    n -= (size_t)w;
  }
}

// Reads the whole file into r->buf; returns its size.
static size_t read_whole(struct run* r, int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("cannot open %s", name);
  size_t len = 0;
  for (;;) {
    if (len == r->cap) {
      r->cap *= 2;
      r->buf = grow(r->buf, r->cap);
    }
    ssize_t n = read(fd, r->buf + len, r->cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read %s", name);
    if (n == 0) break;
    len += (size_t)n;
  }
  close(fd);
  return len;
}

static void final_name_of(const unsigned char* data, size_t len, char* out) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data, len, md);
  char digest[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    digest[2 * i] = kHex[md[i] >> 4];
    digest[2 * i + 1] = kHex[md[i] & 15];
  }
  digest[2 * SHA256_DIGEST_LENGTH] = '\0';
  snprintf(out, kFinalName, "%.2s/%s", digest, digest);
}

static void store_direct(struct run* r, const char* final_name, size_t len) {
  int fd = openat(r->dst, final_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    ++r->present;
    return;
  }
  if (fd < 0) die("cannot create %s", final_name);
  write_all(fd, r->buf, len, final_name);
  if (close(fd) != 0) die("cannot write %s", final_name);
  ++r->stored;
}

static void store_temp(struct run* r, const char* final_name, size_t len) {
  struct stat st;
  if (fstatat(r->dst, final_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ++r->present;
    return;
  }
  if (errno != ENOENT) die("cannot examine %s", final_name);
  if (r->npending == r->cappending) {
    r->cappending = r->cappending ? 2 * r->cappending : 1024;
    r->pending = grow(r->pending, r->cappending * sizeof *r->pending);
  }
  struct pending* p = &r->pending[r->npending];
  memcpy(p->final_name, final_name, kFinalName);
  // Unique among the copies sharing DST without asking for the process id every time.
  snprintf(p->temp_name, kTempName, "%.2s/.tmp.%lu.%zu", final_name, r->shard, r->npending);
  int fd = openat(r->dst, p->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create %s", p->temp_name);
  write_all(fd, r->buf, len, p->temp_name);
  if (close(fd) != 0) die("cannot write %s", p->temp_name);
  ++r->npending;
  ++r->stored;
}

static void store_file(struct run* r, int dir, const char* name) {
  if (r->index++ % r->count != r->shard) return;
  size_t len = read_whole(r, dir, name);
  char final_name[kFinalName];
  final_name_of(r->buf, len, final_name);
  if (r->temp)
    store_temp(r, final_name, len);
  else
    store_direct(r, final_name, len);
}

// Depth first, in the order the directory lists its entries: every copy sees the same order, so
// the shards split the files without overlap. Links are not followed.
static void walk(struct run* r, int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("cannot open directory %s", name);
  DIR* d = fdopendir(fd);
  if (!d) die("cannot list %s", name);
  struct dirent* e;
  while ((errno = 0, e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        die("cannot examine %s", e->d_name);
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR)
      walk(r, fd, e->d_name);
    else if (type == DT_REG)
      store_file(r, fd, e->d_name);
  }
  if (errno != 0) die("cannot list %s", name);
  closedir(d);
}

static void sync_all(struct run* r) {
  if (syncfs(r->dst) != 0) die("cannot sync the destination");
}

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 6) ||
      (strcmp(argv[1], "direct") != 0 && strcmp(argv[1], "temp") != 0)) {
    fprintf(stderr, "usage: hashstore direct|temp DST SRC [SHARD COUNT]\n");
    return 2;
  }
  struct run r = {.temp = strcmp(argv[1], "temp") == 0, .shard = 0, .count = 1};
  if (argc == 6) {
    r.shard = strtoul(argv[4], NULL, 10);
    r.count = strtoul(argv[5], NULL, 10);
    if (r.count == 0 || r.shard >= r.count) {
      fprintf(stderr, "hashstore: SHARD must be below COUNT\n");
      return 2;
    }
  }
  if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) die("cannot create %s", argv[2]);
  r.dst = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (r.dst < 0) die("cannot open %s", argv[2]);
  // All fan-out directories up front: 256 calls per run instead of a check per file.
  for (int i = 0; i < kFanOut; ++i) {
    char sub[3];
    snprintf(sub, sizeof sub, "%02x", i);
    if (mkdirat(r.dst, sub, 0755) != 0 && errno != EEXIST) die("cannot create %s", sub);
  }
  r.cap = kFirstBuffer;
  r.buf = grow(NULL, r.cap);
  walk(&r, AT_FDCWD, argv[3]);
  sync_all(&r);
  if (r.npending > 0) {
    for (size_t i = 0; i < r.npending; ++i)
      if (renameat(r.dst, r.pending[i].temp_name, r.dst, r.pending[i].final_name) != 0)
        die("cannot rename %s", r.pending[i].temp_name);
    sync_all(&r);
  }
  printf("stored=%lu present=%lu\n", r.stored, r.present);
  free(r.pending);
  free(r.buf);
  close(r.dst);
  return 0;
}
