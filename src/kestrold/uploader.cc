// Upload sync: places every stored blob the remote lacks on it through one session, then a
// consistent copy of the index beside them, and says whether the remote now holds everything.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "kestrold.h"

namespace kestrold {
namespace {

// Temporaries this old in the directories sync writes were left by a sync that was killed; a
// younger one may belong to a sync still running.
constexpr int64_t kStaleTemporarySeconds = 24 * 60 * 60;

void note(std::vector<std::string>* reasons, const std::string& reason) {
  if (reasons && std::find(reasons->begin(), reasons->end(), reason) == reasons->end())
    reasons->push_back(reason);
}

// Only a digest ever becomes part of a path: any other name in the blobs table is skipped.
std::vector<BlobRow> digest_rows(Db& db, std::vector<std::string>* reasons) {
  std::vector<BlobRow> rows = blob_rows(db), out;
  int skipped = 0;
  std::string first;
  for (BlobRow& r : rows) {
    if (is_digest(r.digest)) {
      out.push_back(std::move(r));
      continue;
    }
    if (skipped++ == 0) first = r.digest.substr(0, 80);
  }
  if (skipped > 0) {
    for (char& c : first)
      if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '"') c = '?';
    note(reasons, "skipped " + std::to_string(skipped) + " blob row" + (skipped > 1 ? "s" : "") +
                      " whose name is not a digest (\"" + first + "\")");
  }
  return out;
}

}  // namespace

int uploader_sync(Db& db, const Config& cfg, std::vector<std::string>* reasons,
                  const SyncProgress& progress, int* status) {
  int ignored = 0;
  int& st = status ? *status : ignored;
  st = 0;
  if (cfg.remote_url.empty()) return 0;
  RemoteLink link;
  std::string err;
  if (!open_remote(cfg, link, err)) {
    note(reasons, err);
    st = 2;
    return 0;
  }
  std::vector<BlobRow> rows = digest_rows(db, reasons);
  bool skipped = rows.size() != blob_rows(db).size();
  RemoteSession& remote = *link.session;
  const int total = static_cast<int>(rows.size());
  auto give_up = [&](const std::string& reason) {
    note(reasons, reason);
    st = 1;
    return 0;
  };
  if (!remote.failure().empty()) return give_up(remote.failure());

  // One listing tells what the remote holds: a regular file of the right size under a blob's
  // name is that blob, as names fix contents.
  std::map<std::string, RemoteEntry> listing;
  bool missing = false;
  if (!remote.list(link.layout.dir, listing, &missing, err)) {
    if (!missing) return give_up(err);
    if (!remote.make_dirs(link.layout.dir, err)) return give_up(err);
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& [name, entry] : listing)
    if (is_remote_temporary(name) && entry.regular && now - entry.mtime > kStaleTemporarySeconds)
      remote.remove(link.layout.path_of(name), err);

  Store store(cfg.spool_dir);
  std::vector<Upload> todo;
  uint64_t bytes_total = 0;
  int on_remote = 0;
  for (const BlobRow& r : rows) {
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it != listing.end() && it->second.regular &&
        it->second.size == static_cast<uint64_t>(r.size)) {
      ++on_remote;
      continue;
    }
    Upload u;
    u.local = store.path_for(r.digest);
    u.remote = link.layout.blob(r.digest);
    u.digest = r.digest;
    u.size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
    bytes_total += u.size;
    todo.push_back(std::move(u));
  }
  uint64_t bytes_sent = 0;
  if (progress && !todo.empty()) progress(on_remote, total, todo.front().digest, 0, bytes_total);
  remote.upload(todo, [&](const Upload& u) {
    if (u.done) {
      ++on_remote;
      bytes_sent += u.size;
    } else {
      note(reasons, u.err);
    }
    if (progress) progress(on_remote, total, u.digest, bytes_sent, bytes_total);
  });

  // The remote index names only blobs that are there: it is replaced only when all of them are.
  if (on_remote == total && !skipped) {
    auto there = listing.find(link.layout.prefix + "index.sqlite");
    if (!place_index(db, cfg, link, err, there == listing.end() ? nullptr : &there->second))
      note(reasons, err);
    else
      return on_remote;
  }
  st = 1;
  return on_remote;
}

}  // namespace kestrold
