// Where the blobs and the index live under base_path (or an object store URL's prefix), opening a
// run's transport from the configuration's URL, placing a consistent copy of the index beside the
// blobs, fetching the remote index to read it as a foreign one, and whether this home may write to
// the remote at all. A blob's remote name is its digest in the directory base_path names, the
// index's index.sqlite there (for a remote earlier builds wrote beside a base_path without a final
// "/", each name follows base_path's last component instead).
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "remote/s3.h"
#include "remote/session.h"

namespace kestrold {
namespace {

// Follows the layout's prefix directly, with no separator: a prefix of "kb" makes the name
// "kbindex.sqlite".
constexpr const char* kIndexName = "index.sqlite";
constexpr const char* kTmpMarker = ".kestrold-tmp.";
// What was placed last, and where, so that a sync with nothing new sends no index either.
constexpr const char* kPlacedIndexRecord = "remote-index";

}  // namespace

// An empty dir yields the bare name, which stays relative, and "/" is taken apart so that the
// result is "/name" and not "//name"; "a/b" gives "a/b/name".
std::string RemoteLayout::path_of(const std::string& name) const {
  return (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + name;
}

std::string RemoteLayout::blob(const std::string& digest) const { return path_of(prefix + digest); }

std::string RemoteLayout::index_name() const { return prefix + kIndexName; }

std::string RemoteLayout::index() const { return path_of(index_name()); }

// Final slashes are stripped down to a single character, so "backups//" becomes "backups" while
// "///" stays the root "/". An empty base_path leaves dir empty.
RemoteLayout remote_layout(const std::string& base_path) {
  RemoteLayout l;
  l.dir = base_path;
  while (l.dir.size() > 1 && l.dir.back() == '/') l.dir.pop_back();
  return l;
}

// Splits a base_path without a final "/" at its last slash: "/srv/kb" gives dir "/srv" and prefix
// "kb", so a blob is "/srv/kb<digest>"; plain "kb" leaves dir empty. For an empty path or one
// ending in "/" it returns false and does not touch out.
bool earlier_layout(const std::string& base_path, RemoteLayout& out) {
  if (base_path.empty() || base_path.back() == '/') return false;
  const std::size_t slash = base_path.rfind('/');
  out = RemoteLayout();
  if (slash != std::string::npos) {
    out.dir = base_path.substr(0, slash);
    // "/kb" has its only slash at 0, so the substring is empty; left so, path_of would build a
    // relative name instead of one under the root.
    if (out.dir.empty()) out.dir = "/";
  }
  out.prefix = base_path.substr(slash == std::string::npos ? 0 : slash + 1);
  return true;
}

// Only s is lowered, so prefix has to be given in lower case or its capitals never match. The cast
// keeps bytes above 127 from reaching tolower as negative values.
bool starts_with_ci(const std::string& s, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Control bytes each become one "?", so a message stays on one line; bytes from 128 up pass
// unchanged, which keeps UTF-8 text readable.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  return out;
}

// Returns an empty string on success, else the reason as a phrase to follow the name of what was
// parsed. port is written only when has_port is set; "host:" sets it with an empty port, which
// parse_port then refuses. Outputs may already be partly written when a reason is returned.
std::string split_host_port(const std::string& authority, std::string& host, std::string& port,
                            bool& has_port) {
  has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return "has an unclosed \"[\"";
    // The host starts at 1 and ends before the bracket: in "[::1]:22" close is 4, so three
    // characters, "::1", are taken and ":22" is what follows.
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "has text after \"]\"";
      has_port = true;
      port = after.substr(1);
    }
    return "";
  }
  std::size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    has_port = true;
    port = authority.substr(colon + 1);
    if (port.find(':') != std::string::npos)
      return "has more than one \":\" (write an IPv6 address in brackets)";
  }
  return "";
}

// The limit of five digits, checked before std::stoi, keeps the number within int so that the
// conversion cannot throw. "00022" is taken as 22, "0" and "65536" are refused, and port keeps its
// value on false.
bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int n = std::stoi(text);
  if (n < 1 || n > 65535) return false;
  port = n;
  return true;
}

// An empty local_dir asks for no file: d.file then stays unopened, and the write and rewind
// functions below take that as nothing to do and answer Ok.
Status open_download_file(Download& d) {
  if (d.local_dir.empty()) return Status::Ok();
  return open_anonymous(d.local_dir, d.file);
}

Status write_download_file(Download& d, const char* data, std::size_t n) {
  if (!d.file.ok()) return Status::Ok();
  Status s = write_all(d.file.get(), data, n);
  if (!s.ok()) return s.context("cannot write what " + d.remote + " holds into " + d.local_dir);
  return Status::Ok();
}

// Makes the file ready to take the content again from its first byte. Both calls are needed:
// truncating alone leaves the offset where it was, so the next write would leave a gap of zeros,
// and seeking alone would keep the old tail behind shorter content.
Status rewind_download_file(Download& d) {
  if (!d.file.ok()) return Status::Ok();
  if (::ftruncate(d.file.get(), 0) != 0 || ::lseek(d.file.get(), 0, SEEK_SET) != 0)
    return errno_status("cannot write what " + d.remote + " holds into " + d.local_dir);
  return Status::Ok();
}

// Both tests must hold: ".x.kestrold-tmp.1" is a temporary, "x.kestrold-tmp.1" is not, as it lacks
// the leading dot.
bool is_remote_temporary(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTmpMarker) != std::string::npos;
}

// Sets link's layout and session from the configuration, and returns before setting either when
// the URL or the keys are refused. Only the SFTP branch looks for an earlier layout, the one
// list_remote may fall back on.
Status open_remote(const Config& cfg, RemoteLink& link) {
  if (is_object_store_url(cfg.remote_url)) {
    ObjectStoreTarget target;
    Status s = parse_object_store_url(cfg.remote_url, target);
    if (!s.ok()) return s;
    ObjectStoreKeys keys;
    s = object_store_keys(cfg, keys);
    if (!s.ok()) return s;
    // The URL's prefix is the directory of blobs and index; base_path is the SFTP server's.
    link.layout = remote_layout(target.prefix.empty() ? "" : target.prefix + "/");
    link.session = open_object_store(target, keys, cfg.verify_tls);
    return Status::Ok();
  }
  RemoteTarget target;
  Status s = parse_remote_url(cfg.remote_url, cfg.remote_username, target);
  if (!s.ok()) return s;
  link.layout = remote_layout(cfg.remote_base_path);
  link.has_earlier = earlier_layout(cfg.remote_base_path, link.earlier);
  link.session = std::make_unique<RemoteSession>(target);
  return Status::Ok();
}

// May replace link.layout with the earlier one, so build remote names only after this call. The
// fallback is tried when the directory is missing or holds no regular index; if it finds none
// either, the caller gets the first listing and its status, with *missing telling an absent
// directory from other failures.
Status list_remote(RemoteLink& link, std::map<std::string, RemoteEntry>& listing, bool* missing,
                   Report& report) {
  bool dir_missing = false;
  Status s = link.session->list(link.layout.dir, listing, &dir_missing);
  if (missing) *missing = dir_missing;
  if (!s.ok() && !dir_missing) return s;
  auto idx = listing.find(link.layout.index_name());
  if ((s.ok() && idx != listing.end() && idx->second.regular) || !link.has_earlier) return s;
  std::map<std::string, RemoteEntry> beside;
  // A failure here is dropped in favour of the first listing's status, since the earlier place is
  // only a second guess.
  if (!link.session->list(link.earlier.dir, beside, nullptr).ok()) return s;
  auto earlier = beside.find(link.earlier.index_name());
  if (earlier == beside.end() || !earlier->second.regular) return s;
  // Copied before the layout is overwritten, because the message below names the place that was
  // passed over.
  const std::string dir = link.layout.dir;
  // Layout and listing change together: names built from one are looked up in the other, and a
  // mismatch would make every blob seem missing.
  link.layout = link.earlier;
  listing.swap(beside);
  if (missing) *missing = false;
  report.add(
      "the remote is kept where earlier builds placed it for a base_path without a final "
      "\"/\": as " +
          link.layout.blob("<digest>") + " and " + link.layout.index() + ", not in " + dir + "/",
      0);
  return Status::Ok();
}

// Best effort: a failure is not reported and leaves the former record in place. The text goes to a
// temporary in the same directory and is renamed over the record, so a reader finds the old text
// or the new, not a part.
void replace_record(const Config& cfg, const char* name, const std::string& text) {
  LocalTempFile next(cfg.data_dir, name);
  FILE* f = next.path().empty() ? nullptr : std::fopen(next.path().c_str(), "w");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may fail to reach the file only at fclose, so its result counts before the
  // rename; it stands first in the condition so that the file is closed even after a short write.
  if (f) ok = std::fclose(f) == 0 && ok;
  if (ok) ::rename(next.path().c_str(), (cfg.data_dir + "/" + name).c_str());
}

namespace {

// A size as messages give it.
std::string size_text(uint64_t bytes) {
  char buf[32];
  // 1048575 is still given in bytes and 1572864 as "1.5 MiB"; rounding can show a size just below
  // 1 GiB as "1024.0 MiB".
  if (bytes < (1 << 20))
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  else if (bytes < (uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  return buf;
}

}  // namespace

// Compares only the URL and the index path, not the digest or size, so the record of a recover
// counts as well as that of a placed index. An unreadable or malformed record, or a changed URL,
// makes the remote unknown.
bool remote_is_known(const Config& cfg, const RemoteLink& link) {
  // "<digest of the copy placed> <its size> <url> <path>", the path last as it may hold spaces.
  std::string record;
  if (!read_regular_file(cfg.data_dir + "/" + kPlacedIndexRecord, 64 << 10, record).ok())
    return false;
  if (!record.empty() && record.back() == '\n') record.pop_back();
  std::size_t a = record.find(' ');
  std::size_t b = a == std::string::npos ? a : record.find(' ', a + 1);
  std::size_t c = b == std::string::npos ? b : record.find(' ', b + 1);
  if (c == std::string::npos) return false;
  return record.substr(b + 1, c - b - 1) == cfg.remote_url &&
         record.substr(c + 1) == link.layout.index();
}

// The word "recovered" stands where the digest would, so the record makes remote_is_known true yet
// cannot equal the one place_index compares with.
void note_recovered_from(const Config& cfg, const RemoteLink& link, uint64_t size) {
  // No copy of this home's was placed: the next sync places one.
  replace_record(cfg, kPlacedIndexRecord,
                 "recovered " + std::to_string(size) + " " + cfg.remote_url + " " +
                     link.layout.index() + "\n");
}

// Checks the listed size against the limit and the free space before any transfer. On success
// out.index reads through out.file's descriptor, so the file has to stay open as long as the index
// is used.
Status fetch_remote_index(const Config& cfg, RemoteLink& link, const RemoteEntry& entry,
                          RemoteIndexCopy& out) {
  const std::string what = "the remote index " + link.layout.index();
  if (entry.size > kRemoteIndexLimit)
    return Status::InvalidArgument(what + " is " + size_text(entry.size) + ", more than the " +
                                   size_text(kRemoteIndexLimit) + " kestrold takes");
  struct statvfs fs {};
  // If statvfs itself fails the check is skipped and the download goes ahead. The cast comes
  // before the multiplication so that large disks do not overflow a narrower type.
  if (::statvfs(cfg.data_dir.c_str(), &fs) == 0 &&
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < entry.size)
    return Status::IOError(what + " (" + size_text(entry.size) + ") does not fit in " +
                           cfg.data_dir + " (" +
                           size_text(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize) + " free)");
  std::vector<Download> one(1);
  one[0].remote = link.layout.index();
  one[0].size = entry.size;
  one[0].local_dir = cfg.data_dir;
  // The file is moved into out because the Download that owns it ends with this function.
  link.session->download(one, [&](Download& d, std::string&) {
    if (d.done) out.file = std::move(d.file);
  });
  if (!one[0].done || !out.file.ok()) {
    const std::string& why = one[0].err;
    // A lost connection is the run's failure, told as such; anything else is about the index.
    if (!link.session->failure().empty() && why == link.session->failure())
      return Status::IOError(why);
    return Status::IOError(what + " could not be fetched: " + why);
  }
  out.size = entry.size;
  out.index = std::make_unique<ForeignIndex>(out.file.get());
  Status s = out.index->open();
  if (s.ok()) return s;
  // Corrupt and InvalidArgument keep their codes, so a caller can tell a damaged index from one
  // that merely cannot be used; the rest become IOError.
  switch (s.code()) {
    case Status::Code::kCorrupt:
      return Status::Corrupt(what + " is damaged: " + s.message());
    case Status::Code::kInvalidArgument:
      return Status::InvalidArgument(what + " cannot be used: " + s.message());
    default:
      return Status::IOError(what + " cannot be read: " + s.message());
  }
}

// A refusal is an Ok status with may false and why filled in; an error status means the question
// was not settled, and may is then still true, so look at the status first. Passing the comparison
// writes no record, so the index is fetched again until one names this remote.
Status home_may_write(Db& db, const Config& cfg, RemoteLink& link,
                      const std::map<std::string, RemoteEntry>& listing, bool& may,
                      std::string& why) {
  may = true;
  auto idx = listing.find(link.layout.index_name());
  if (idx == listing.end() || !idx->second.regular || remote_is_known(cfg, link))
    return Status::Ok();
  const std::string never =
      ": this home has never synced to this remote nor been recovered from it, so it writes "
      "nothing there (recover from it into a new home, or give this home a base_path of its "
      "own)";
  RemoteIndexCopy copy;
  Status s = fetch_remote_index(cfg, link, idx->second, copy);
  // Asked before s, so that a lost connection ends the check as an error and is not taken for a
  // refusal.
  if (!link.session->failure().empty()) return Status::IOError(link.session->failure());
  if (!s.ok()) {
    may = false;
    why = s.message() + never;
    return Status::Ok();
  }
  bool same = false;
  if (Status h = copy.index->same_history(db, same); !h.ok()) return h;
  if (!same) {
    may = false;
    why = "the remote index " + link.layout.index() +
          " holds a history this home's index does not" + never;
  }
  return Status::Ok();
}

// The index is asked only when there is no loose file, and a failed lookup counts as not held, so
// recover fetches the blob again.
bool held_here(Db& db, Store& store, const std::string& digest) {
  bool packed = false;
  return store.loose(digest) || (db_content_packed(db, digest, packed).ok() && packed);
}

// remote_now is the index entry as last listed; null, or an entry that is not a regular file,
// means the copy is uploaded without comparing.
Status place_index(Db& db, const Config& cfg, RemoteLink& link, const RemoteEntry* remote_now) {
  LocalTempFile copy(cfg.data_dir, "index-upload");
  if (copy.path().empty())
    return Status::IOError("cannot create a copy of the index in " + cfg.data_dir + ": " +
                           std::strerror(copy.status().err_no()));
  ::unlink(copy.path().c_str());  // the backup creates the file afresh
  Status s = backup_index(db, copy.path());
  if (!s.ok()) return s.context("cannot copy the index for the remote");
  std::string digest;
  uint64_t size = 0;
  const std::string record_path = cfg.data_dir + "/" + kPlacedIndexRecord;
  std::string record;
  // If hashing fails the record stays empty, which the test below treats as no match, so the index
  // is uploaded.
  if (hash_file(copy.path(), digest, size).ok())
    record = digest + " " + std::to_string(size) + " " + cfg.remote_url + " " +
             link.layout.index() + "\n";
  std::string last;
  // The record ties digest, size, URL and path to what was last placed, and the listed size shows
  // a remote file that has since changed length; either differing means a new upload.
  if (remote_now && remote_now->regular && remote_now->size == size && !record.empty() &&
      read_regular_file(record_path, record.size() + 1, last).ok() && last == record)
    return Status::Ok();
  std::vector<Upload> one(1);
  one[0].local = copy.path();
  one[0].remote = link.layout.index();
  link.session->upload(one);
  if (!one[0].done) return Status::IOError("the index was not placed on the remote: " + one[0].err);
  // Written only after the upload is done: a run stopped in between leaves the old record, and the
  // next sync sends the index again.
  replace_record(cfg, kPlacedIndexRecord, record);
  return Status::Ok();
}

}  // namespace kestrold
