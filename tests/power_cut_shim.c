/* The write log of the power-cut tests: an LD_PRELOAD library that logs, in the order they
 * happen, every call of the program that changes files below one directory or makes changes
 * durable, with the data written, so that a replayer can build every state a power cut could
 * leave (tests/power_cut.h).
 *
 * KESTROLD_CUT_LOG names the log (appended to), KESTROLD_CUT_ROOT the directory whose files are
 * logged. Records are one header line, then the bytes of a write:
 *   C <ino> <path>          a regular file created at path        T <ino>      an unnamed one
 *   W <ino> <offset> <len>  then len bytes written                R <ino> <size> a truncation
 *   N <from> / <to>         a rename (two lines: "N <from>", "  <to>")
 *   L <ino> <path>          a new name for an inode               U <path>     an unlink
 *   M <path> / D <path>     mkdir / rmdir                         S <path>     a symbolic link,
 *                                                                              its target next
 *   F <ino>                 fsync or fdatasync of a file          G <path>     of a directory
 *   X                       sync or syncfs
 * A global mutex is held across each logged call and its record, so that the log's order is the
 * order the calls took effect in, whatever the threads.
 *
 * KESTROLD_CUT_KILL_AFTER="<text>:<n>" kills the process with SIGKILL right after the n-th
 * rename whose target contains text: a writer killed between placing its files and the sync
 * that makes the names durable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -2; /* -2: not opened yet; -1: logging off */
static char root[PATH_MAX];
static size_t root_len;
static char kill_text[PATH_MAX];
static long kill_after = -1, renames_seen;

#define REAL(name) ((__typeof__(&name))real_fn(#name))
static void* real_fn(const char* name) { return dlsym(RTLD_NEXT, name); }

/* Raw writes: the log must not go through anything this library intercepts. */
static void put(const void* data, size_t n) {
  const char* p = data;
  while (n > 0) {
    ssize_t w = syscall(SYS_write, log_fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

static void putf(const char* fmt, ...) {
  char buf[3 * PATH_MAX];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) put(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

/* Called with the lock held. */
static int logging(void) {
  if (log_fd == -2) {
    const char* path = getenv("KESTROLD_CUT_LOG");
    const char* r = getenv("KESTROLD_CUT_ROOT");
    log_fd = -1;
    if (path && r && *r) {
      log_fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                            0600);
      snprintf(root, sizeof root, "%s", r);
      root_len = strlen(root);
      const char* k = getenv("KESTROLD_CUT_KILL_AFTER");
      const char* colon = k ? strrchr(k, ':') : NULL;
      if (colon) {
        snprintf(kill_text, sizeof kill_text, "%.*s", (int)(colon - k), k);
        kill_after = atol(colon + 1);
      }
    }
  }
  return log_fd >= 0;
}

static int under_root(const char* path) {
  return strncmp(path, root, root_len) == 0 && (path[root_len] == '/' || path[root_len] == 0);
}

/* The absolute path of name relative to dirfd, without resolving its last component. Collapses
 * "//" and "/./" so that one file has one spelling. */
static void absolute(int dirfd, const char* name, char* out) {
  char base[PATH_MAX] = "";
  if (name[0] != '/') {
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) base[0] = 0;
    } else {
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
      ssize_t n = readlink(proc, base, sizeof base - 1);
      base[n > 0 ? n : 0] = 0;
    }
  }
  char joined[2 * PATH_MAX];
  snprintf(joined, sizeof joined, "%s%s%s", base, name[0] == '/' ? "" : "/", name);
  size_t o = 0;
  for (size_t i = 0; joined[i] && o < PATH_MAX - 1; ++i) {
    if (joined[i] == '/' && o > 0 && out[o - 1] == '/') continue;
    if (joined[i] == '.' && o > 0 && out[o - 1] == '/' && (joined[i + 1] == '/' || !joined[i + 1])) {
      if (joined[i + 1]) ++i;
      continue;
    }
    out[o++] = joined[i];
  }
  while (o > 1 && out[o - 1] == '/') --o;
  out[o] = 0;
}

/* The path an open descriptor names, and whether it lies below the root. */
static int fd_path(int fd, char* out) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(proc, out, PATH_MAX - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  return under_root(out);
}

static void after_rename(const char* to) {
  if (kill_after < 0 || !strstr(to, kill_text)) return;
  if (++renames_seen == kill_after) syscall(SYS_kill, getpid(), SIGKILL);
}

/* ------------------------------------------------------------------ creating and opening */

static int logged_open(int dirfd, const char* name, int flags, mode_t mode, int (*real)(int, const char*, int, ...)) {
  pthread_mutex_lock(&lock);
  char path[PATH_MAX];
  int watched = logging() && (absolute(dirfd, name, path), under_root(path));
  struct stat st;
  int existed = watched && (flags & O_CREAT) && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = real(dirfd, name, flags, mode);
  int saved = errno;
  if (fd >= 0 && watched && fstat(fd, &st) == 0) {
    if ((flags & O_TMPFILE) == O_TMPFILE)
      putf("T %llu\n", (unsigned long long)st.st_ino);
    else if ((flags & O_CREAT) && !existed)
      putf("C %llu %s\n", (unsigned long long)st.st_ino, path);
    else if ((flags & O_TRUNC) && S_ISREG(st.st_mode))
      putf("R %llu 0\n", (unsigned long long)st.st_ino);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char* name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return logged_open(dirfd, name, flags, mode, REAL(openat));
}
int openat64(int dirfd, const char* name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return logged_open(dirfd, name, flags, mode, REAL(openat));
}
int open(const char* name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return logged_open(AT_FDCWD, name, flags, mode, REAL(openat));
}
int open64(const char* name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return logged_open(AT_FDCWD, name, flags, mode, REAL(openat));
}
int creat(const char* name, mode_t mode) {
  return logged_open(AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC, mode, REAL(openat));
}

/* ------------------------------------------------------------------ data */

/* Logs a write of n bytes at offset (or at the descriptor's position when offset < 0). */
static ssize_t logged_write(int fd, const void* data, size_t n, off_t offset,
                            ssize_t (*call)(int, const void*, size_t, off_t), int positioned) {
  pthread_mutex_lock(&lock);
  char path[PATH_MAX];
  struct stat st;
  int watched = logging() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fd_path(fd, path);
  off_t at = offset;
  if (watched && !positioned) {
    int fl = fcntl(fd, F_GETFL);
    at = fl >= 0 && (fl & O_APPEND) ? st.st_size : lseek(fd, 0, SEEK_CUR);
  }
  ssize_t w = call(fd, data, n, offset);
  int saved = errno;
  if (w > 0 && watched) {
    putf("W %llu %lld %lld\n", (unsigned long long)st.st_ino, (long long)at, (long long)w);
    put(data, (size_t)w);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return w;
}

static ssize_t plain_write(int fd, const void* data, size_t n, off_t unused) {
  (void)unused;
  return REAL(write)(fd, data, n);
}
static ssize_t positioned_write(int fd, const void* data, size_t n, off_t offset) {
  return REAL(pwrite64)(fd, data, n, offset);
}

ssize_t write(int fd, const void* data, size_t n) {
  return logged_write(fd, data, n, -1, plain_write, 0);
}
ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  return logged_write(fd, data, n, offset, positioned_write, 1);
}
ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  return logged_write(fd, data, n, offset, positioned_write, 1);
}

static int logged_truncate(int fd, off_t size) {
  pthread_mutex_lock(&lock);
  char path[PATH_MAX];
  struct stat st;
  int watched = logging() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fd_path(fd, path);
  int r = REAL(ftruncate64)(fd, size);
  int saved = errno;
  if (r == 0 && watched) putf("R %llu %lld\n", (unsigned long long)st.st_ino, (long long)size);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
int ftruncate(int fd, off_t size) { return logged_truncate(fd, size); }
int ftruncate64(int fd, off_t size) { return logged_truncate(fd, size); }

/* ------------------------------------------------------------------ names */

static int logged_rename(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  pthread_mutex_lock(&lock);
  char a[PATH_MAX], b[PATH_MAX];
  int watched = 0;
  if (logging()) {
    absolute(from_dir, from, a);
    absolute(to_dir, to, b);
    watched = under_root(a) || under_root(b);
  }
  int r = flags ? (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags)
                : REAL(renameat)(from_dir, from, to_dir, to);
  int saved = errno;
  if (r == 0 && watched) {
    putf("N %s\n  %s\n", a, b);
    after_rename(b);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
int rename(const char* from, const char* to) {
  return logged_rename(AT_FDCWD, from, AT_FDCWD, to, 0);
}
int renameat(int fd, const char* from, int tfd, const char* to) {
  return logged_rename(fd, from, tfd, to, 0);
}
int renameat2(int fd, const char* from, int tfd, const char* to, unsigned flags) {
  return logged_rename(fd, from, tfd, to, flags);
}

static int logged_link(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  pthread_mutex_lock(&lock);
  char b[PATH_MAX];
  int watched = logging() && (absolute(to_dir, to, b), under_root(b));
  int r = REAL(linkat)(from_dir, from, to_dir, to, flags);
  int saved = errno;
  struct stat st;
  if (r == 0 && watched && fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
    putf("L %llu %s\n", (unsigned long long)st.st_ino, b);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
int link(const char* from, const char* to) { return logged_link(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int fd, const char* from, int tfd, const char* to, int flags) {
  return logged_link(fd, from, tfd, to, flags);
}

/* unlink, rmdir, mkdir: one path, one letter. */
static int logged_path_call(int dirfd, const char* name, char letter, int r_of_call(int, const char*, int, mode_t),
                            int flags, mode_t mode) {
  pthread_mutex_lock(&lock);
  char p[PATH_MAX];
  int watched = logging() && (absolute(dirfd, name, p), under_root(p));
  int r = r_of_call(dirfd, name, flags, mode);
  int saved = errno;
  if (r == 0 && watched) putf("%c %s\n", letter, p);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
static int call_unlinkat(int dirfd, const char* name, int flags, mode_t unused) {
  (void)unused;
  return REAL(unlinkat)(dirfd, name, flags);
}
static int call_mkdirat(int dirfd, const char* name, int unused, mode_t mode) {
  (void)unused;
  return REAL(mkdirat)(dirfd, name, mode);
}
int unlinkat(int dirfd, const char* name, int flags) {
  return logged_path_call(dirfd, name, flags & AT_REMOVEDIR ? 'D' : 'U', call_unlinkat, flags, 0);
}
int unlink(const char* name) { return logged_path_call(AT_FDCWD, name, 'U', call_unlinkat, 0, 0); }
int rmdir(const char* name) {
  return logged_path_call(AT_FDCWD, name, 'D', call_unlinkat, AT_REMOVEDIR, 0);
}
int mkdirat(int dirfd, const char* name, mode_t mode) {
  return logged_path_call(dirfd, name, 'M', call_mkdirat, 0, mode);
}
int mkdir(const char* name, mode_t mode) {
  return logged_path_call(AT_FDCWD, name, 'M', call_mkdirat, 0, mode);
}

int symlinkat(const char* target, int dirfd, const char* name) {
  pthread_mutex_lock(&lock);
  char p[PATH_MAX];
  int watched = logging() && (absolute(dirfd, name, p), under_root(p));
  int r = REAL(symlinkat)(target, dirfd, name);
  int saved = errno;
  if (r == 0 && watched) putf("S %s\n  %s\n", p, target);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
int symlink(const char* target, const char* name) { return symlinkat(target, AT_FDCWD, name); }

/* ------------------------------------------------------------------ barriers */

static int logged_sync(int fd, int (*call)(int)) {
  pthread_mutex_lock(&lock);
  char path[PATH_MAX];
  struct stat st;
  int watched = logging() && fstat(fd, &st) == 0 && fd_path(fd, path);
  int r = call(fd);
  int saved = errno;
  if (r == 0 && watched) {
    if (S_ISDIR(st.st_mode))
      putf("G %s\n", path);
    else
      putf("F %llu\n", (unsigned long long)st.st_ino);
  }
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
int fsync(int fd) { return logged_sync(fd, REAL(fsync)); }
int fdatasync(int fd) { return logged_sync(fd, REAL(fdatasync)); }

int syncfs(int fd) {
  pthread_mutex_lock(&lock);
  int r = REAL(syncfs)(fd);
  int saved = errno;
  if (r == 0 && logging()) putf("X\n");
  pthread_mutex_unlock(&lock);
  errno = saved;
  return r;
}
void sync(void) {
  pthread_mutex_lock(&lock);
  REAL(sync)();
  if (logging()) putf("X\n");
  pthread_mutex_unlock(&lock);
}
