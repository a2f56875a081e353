// Inside the remote module only: the SFTP session with many requests in flight, the files it
// moves, and where blobs and the index live under base_path. No other module includes this
// header.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "index/index.h"
#include "remote/remote.h"
#include "store/store.h"

namespace kestrold {

// One file of a remote directory listing.
struct RemoteEntry {
  uint64_t size = 0;
  bool regular = false;
  int64_t mtime = 0;
};

// A local file to place under a remote name.
struct Upload {
  std::string local;  // path of the local file
  // When set and the blob is not loose there, its bytes are read (and checked) through the store.
  Store* store = nullptr;
  std::string remote;  // final remote path
  // When set, the bytes read must hash to this digest; a file that does not is never placed.
  std::string digest;
  uint64_t size = 0;  // expected size, for progress only
  bool done = false;  // set when the file is in place under its final name
  std::string err;    // otherwise the reason, one line
};

// A remote file to read whole and check against its digest.
struct Download {
  std::string remote;
  std::string digest;  // what the bytes must hash to
  uint64_t size = 0;   // what the listing or the index says it holds
  bool keep = false;   // hand the bytes to the callback, not only the verdict
  bool done = false;   // read whole and matching its digest
  std::string err;     // otherwise the reason
};

// One authenticated SSH session with an SFTP channel on which many requests are in flight at
// once. A failure to connect, or the loss of the connection, becomes failure(): every later
// operation answers with it at once instead of waiting out the time limit again. Every wait for
// the server is bounded by a deadline on the session's own socket.
class RemoteSession {
 public:
  explicit RemoteSession(const RemoteTarget& target);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  const RemoteTarget& target() const;
  const std::string& failure() const;  // empty while the session is usable

  // The regular files and others of dir by name; missing tells a directory that does not exist
  // (a failure with it set is no failure of the session).
  Status list(const std::string& dir, std::map<std::string, RemoteEntry>& out, bool* missing);
  // Creates dir and its missing parents, mode 0700.
  Status make_dirs(const std::string& dir);
  Status remove(const std::string& path);

  // Places every item: written to an exclusively created temporary of unpredictable name beside
  // its final name (mode 0600), flushed, then renamed over it; sets done or err of each. Told
  // after each item ends.
  void upload(std::vector<Upload>& items, const std::function<void(const Upload&)>& ended = {});
  // Reads every item and checks its digest; told after each item ends, with its bytes when it
  // asked to keep them and was read whole.
  void download(std::vector<Download>& items,
                const std::function<void(Download&, std::string& bytes)>& ended = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the blobs and the index live under base_path.
struct RemoteLayout {
  std::string dir;     // the directory holding them ("" for the login directory)
  std::string prefix;  // the start of every blob's name in dir (what base_path adds after dir)
  std::string path_of(const std::string& name) const;  // of a name in dir
  std::string blob(const std::string& digest) const;
  std::string index_name() const;  // the index's name in dir
  std::string index() const;       // base_path + "index.sqlite"
};
RemoteLayout remote_layout(const std::string& base_path);

// True for a name an upload gives its temporary file, whatever the final name.
bool is_remote_temporary(const std::string& name);

// The target and session of a run, set up from the configuration.
struct RemoteLink {
  RemoteTarget target;
  RemoteLayout layout;
  std::unique_ptr<RemoteSession> session;
};
// Fails for a URL that cannot work; otherwise a session is opened (check
// link.session->failure() for whether it is usable).
Status open_remote(const Config& cfg, RemoteLink& link);

// Sends a fresh, consistent copy of the index to its place beside the blobs. With remote_now
// (what the listing shows there), a copy identical to the one last placed is not sent again.
Status place_index(Db& db, const Config& cfg, RemoteLink& link,
                   const RemoteEntry* remote_now = nullptr);

}  // namespace kestrold
