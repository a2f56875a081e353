// The remote: a copy of every blob and of the index on an SFTP server or in an S3-compatible
// object store (chosen by the URL's scheme), kept by sync, brought back by recover and checked
// by verify. remote uses index, store, config and base.
//
// Invariants: a remote name holds either nothing or a complete, verified file (uploads go to an
// exclusively created temporary of unpredictable name beside it, flushed, then renamed over it);
// the remote index is replaced only once every blob it names is on the remote, and never by a home
// whose history it does not hold (nor by one of less history); nothing of the remote index is ever
// run or installed: recover copies its checked rows; a host key is trusted only when the user's
// known_hosts already lists it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "index/index.h"

namespace kestrold {

// Where uploads go: sftp://[user@]host[:port] with the configured user name.
struct RemoteTarget {
  std::string user;  // the configured name, else the URL's, else the local user's
  std::string host;
  int port = 22;
};
// InvalidArgument, with a one-line reason, for anything but sftp://[user@]host[:port] (an
// optional final "/" allowed, an IPv6 address in brackets).
Status parse_remote_url(const std::string& url, const std::string& username, RemoteTarget& out);
// Where objects go: s3://host[:port]/bucket[/prefix] (HTTPS), or s3+http://... to a loopback
// address only, addressed path-style.
struct ObjectStoreTarget {
  bool https = true;
  std::string host;  // an IPv6 address without its brackets
  int port = 443;
  std::string bucket;
  std::string prefix;  // the base of every name, without a leading or final "/"; may be empty
};
// InvalidArgument, with a one-line reason, for anything else.
Status parse_object_store_url(const std::string& url, ObjectStoreTarget& out);
// True for a URL whose scheme names an object store, whatever else it holds.
bool is_object_store_url(const std::string& url);

// $HOME/.ssh when HOME is set and not empty, else .ssh in the home of the user's passwd entry;
// empty when neither is known.
std::string user_ssh_dir();

// An SSH session kept by its owner for placing single files on one remote after another: opened
// at the first upload, kept for the next ones to the same remote, and closed with the object.
// After a failure to connect or a lost connection, later uploads answer with that reason at
// once.
class RemoteConnection {
 public:
  RemoteConnection();
  ~RemoteConnection();
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;
  // Stores the local file at remote_path, making its missing directories.
  Status upload(const std::string& url, const std::string& username, const std::string& local_path,
                const std::string& remote_path);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};
// Stores the local file at remote_path over SFTP through a connection of its own (the name is
// kept from the transport first planned, as callers know it); false with a one-line reason.
bool remote_upload_wolfssh(const std::string& url, const std::string& username,
                           const std::string& local_path, const std::string& remote_path,
                           std::string& err);

// Told as sync goes: the blobs on the remote so far and in all, the digest last handled, and the
// bytes sent so far of those there are to send.
using SyncProgress = std::function<void(int on_remote, int total, const std::string& digest,
                                        uint64_t sent_bytes, uint64_t total_bytes)>;

// Places every blob the remote lacks on it, then a copy of the index beside them, through one
// session it owns, and returns how many blobs the remote holds afterwards. The report gets each
// distinct reason once; its status is 0 when every blob and the index are on the remote, 1 when
// something is not, 2 when the configuration cannot work.
int uploader_sync(Db& db, const Config& cfg, Report& report, const SyncProgress& progress = {});
int uploader_sync(Db& db, const Config& cfg);
// The same, telling how many remote copies of the right size were found not to hold their
// blob's bytes and were placed again: copies that changed on the remote since this home last
// saw them whole are read back first.
int uploader_sync(Db& db, const Config& cfg, Report& report, int& replaced,
                  const SyncProgress& progress = {});

// How far a transfer has come: objects and bytes done, of those there are to do.
struct TransferCounts {
  int64_t done = 0, total = 0;
  uint64_t bytes_done = 0, bytes_total = 0;
};
using TransferProgress = std::function<void(const TransferCounts&)>;

// What recover installed: the roots it registered, which watch records next.
struct RecoverOutcome {
  std::vector<std::string> roots;
};

// Into a home whose index holds no version: fetches the remote index and every blob it names,
// each checked as it arrives, then builds the home's index afresh from the remote one's known
// columns of its known tables, every row checked (nothing else of the remote file is taken). A
// version whose content could not be fetched is installed all the same, named in the report
// (status 1); verify lists it as missing, and the next recover, into that home, fetches what is
// still missing. Returns the blobs fetched (those already in the store are not fetched again).
int recover_remote(Db& db, const Config& cfg, Report& report, RecoverOutcome& out,
                   const TransferProgress& progress = {});
int recover_remote(Db& db, const Config& cfg, Report& report);

struct VerifyCounts {
  int64_t checked = 0, corrupt = 0, missing = 0, repaired = 0;
  // What a run that stopped left without damage (blob files no row names, rows of unnamed blobs
  // without their files), which gc clears: told apart, never failing the run.
  int64_t leftovers = 0;
  bool repairs = false;  // a remote was there to repair from (or to)
};
// Re-hashes every local blob and matches blob files, blobs rows and versions, the rows and
// versions read in one snapshot and what differs looked at again as the index is then, so that
// runs beside it are never taken for damage; moves corrupt blobs to data/quarantine and, with a
// remote configured, fetches good copies back.
VerifyCounts verify_local(Db& db, const Config& cfg, Report& report);
// Reads and hashes every remote blob the index names, and the remote index; replaces a bad or
// missing remote copy from a good local one. A remote index is replaced only when it is damaged
// or absent, and never by one of less history; a home that never synced to the remote (nor was
// recovered from it) writes nothing there.
VerifyCounts verify_remote(Db& db, const Config& cfg, Report& report,
                           const TransferProgress& progress = {});

}  // namespace kestrold
