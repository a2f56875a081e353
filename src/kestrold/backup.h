// The remote as a backup: the SSH session to the remote with its SFTP transfers kept in flight,
// streaming SHA-256, and the layout of blobs and index under base_path. Shared by sync, recover
// and verify; the rest of the program sees only kestrold.h.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrold.h"

namespace kestrold {

// SHA-256 over bytes fed in pieces, through OpenSSL's EVP interface.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex();  // the digest of everything fed; call once

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of a local file read in large sequential pieces; false with the reason in err.
bool hash_file(const std::string& path, std::string& digest, uint64_t& size, std::string& err);

// One file of a remote directory listing.
struct RemoteEntry {
  uint64_t size = 0;
  bool regular = false;
  int64_t mtime = 0;
};

// A local file to place under a remote name.
struct Upload {
  std::string local;   // path of the local file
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

// Where the blobs and the index live under base_path.
struct RemoteLayout {
  std::string dir;     // the directory holding them ("" for the login directory)
  std::string prefix;  // the start of every blob's name in dir (what base_path adds after dir)
  std::string path_of(const std::string& name) const;  // of a name in dir
  std::string blob(const std::string& digest) const;
  std::string index() const;  // base_path + "index.sqlite"
};
RemoteLayout remote_layout(const std::string& base_path);

// True for a name an upload gives its temporary file, whatever the final name.
bool is_remote_temporary(const std::string& name);

// One authenticated SSH session with an SFTP channel on which many requests are in flight at
// once. A failure to connect, or the loss of the connection, becomes failure(): every later
// operation answers with it at once instead of waiting out the time limit again.
class RemoteSession {
 public:
  explicit RemoteSession(const RemoteTarget& target);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  const RemoteTarget& target() const;
  const std::string& failure() const;  // empty while the session is usable

  // The regular files and others of dir by name; *missing tells a directory that does not exist
  // (a false result with it set is no failure of the session).
  bool list(const std::string& dir, std::map<std::string, RemoteEntry>& out, bool* missing,
            std::string& err);
  // Creates dir and its missing parents, mode 0700.
  bool make_dirs(const std::string& dir, std::string& err);
  bool remove(const std::string& path, std::string& err);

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

// A fresh file in dir under a name nobody else holds, removed on destruction. path() is empty
// when it could not be created (errno says why).
class LocalTempFile {
 public:
  LocalTempFile(const std::string& dir, const std::string& stem);
  ~LocalTempFile();
  LocalTempFile(const LocalTempFile&) = delete;
  LocalTempFile& operator=(const LocalTempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The target and session of a run, set up from the configuration; fails with a reason for a
// URL that cannot work (the configuration) and when the session cannot be opened (the remote).
struct RemoteLink {
  RemoteTarget target;
  RemoteLayout layout;
  std::unique_ptr<RemoteSession> session;
};
// False with the reason when the URL is unusable; otherwise a session is opened (check
// link.session->failure() for whether it is usable).
bool open_remote(const Config& cfg, RemoteLink& link, std::string& err);

// Sends a fresh, consistent copy of the index to its place beside the blobs. With remote_now
// (what the listing shows there), a copy identical to the one last placed is not sent again.
bool place_index(Db& db, const Config& cfg, RemoteLink& link, std::string& err,
                 const RemoteEntry* remote_now = nullptr);

}  // namespace kestrold
