// Inside the remote module only: what sync, recover and verify ask of a remote, whichever
// transport carries it (SFTP, or an object store over HTTP), and where the blobs and the index
// live. No other module includes this header.
//
// Invariants every transport keeps: a name holds nothing or a complete file (an upload becomes
// visible under its name only once whole: an SFTP temporary renamed into place, an object PUT
// or a completed multipart upload); every wait for the server is bounded, and a connection that
// is lost or stops answering becomes failure(), with which every later operation answers at
// once; names are given whole ("dir/name") and a listing is of one "directory" (for an object
// store, the keys under "dir/" up to the next "/").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "config/config.h"
#include "index/index.h"
#include "remote/remote.h"
#include "store/store.h"

namespace kestrold {

// One file (object) of a remote directory listing.
struct RemoteEntry {
  uint64_t size = 0;
  bool regular = false;
  int64_t mtime = 0;
};

// A local file to place under a remote name.
struct Upload {
  std::string local;  // path of the local file
  // When set and the blob is not loose there, its bytes are read (and checked) through the
  // store instead: a packed content has no file of its own.
  Store* store = nullptr;
  std::string remote;  // final remote path
  // When set, the bytes read must hash to this digest; a file that does not is never placed.
  std::string digest;
  uint64_t size = 0;  // expected size, for progress only
  // With fresh set, the final name must not exist yet: an upload never replaces anything, and
  // one that finds the name taken fails with "already exists".
  bool fresh = false;
  bool done = false;  // set when the file is in place under its final name
  std::string err;    // otherwise the reason, one line
};

// The bytes of an upload in order, from its local file or through the store, with the message
// the upload fails with when they cannot be read.
class UploadSource {
 public:
  UploadSource() = default;
  UploadSource(UploadSource&&) = default;
  UploadSource& operator=(UploadSource&&) = default;
  // False, with err, when there is nothing to read.
  bool open(const Upload& u, std::string& err);
  uint64_t size() const { return size_; }
  // Up to n next bytes into dst: their count, 0 at the end, -1 with err.
  ssize_t read(char* dst, std::size_t n, std::string& err);
  void close();

 private:
  const Upload* item_ = nullptr;
  Fd fd_;
  std::unique_ptr<BlobReader> reader_;
  std::string_view piece_;  // what the reader gave and was not read yet
  uint64_t size_ = 0;
};

// A remote file to read whole, or a range of it, and check against its digest.
struct Download {
  std::string remote;
  std::string digest;  // what the bytes must hash to
  uint64_t size = 0;   // what the listing or the index says it holds, or the range's length
  // With range set, the size bytes from offset are read, and the file may go on past them.
  bool range = false;
  uint64_t offset = 0;
  bool keep = false;  // hand the bytes to the callback, not only the verdict
  bool done = false;  // read whole and matching its digest
  std::string err;    // otherwise the reason
};

// A remote: many operations in flight at once within each call.
class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;
  // Empty while the transport is usable; else the one line that says why it is not.
  virtual const std::string& failure() const = 0;
  // The regular files and others of dir by name; missing tells a directory that does not exist
  // (a failure with it set is no failure of the transport; an object store has no such thing).
  virtual Status list(const std::string& dir, std::map<std::string, RemoteEntry>& out,
                      bool* missing) = 0;
  // Creates dir and its missing parents where directories exist.
  virtual Status make_dirs(const std::string& dir) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Places every item, each visible under its name only once whole; sets done or err of each.
  // Told after each item ends.
  virtual void upload(std::vector<Upload>& items,
                      const std::function<void(const Upload&)>& ended = {}) = 0;
  // Reads every item and checks its size and digest; told after each item ends, with its bytes
  // when it asked to keep them and was read whole.
  virtual void download(std::vector<Download>& items,
                        const std::function<void(Download&, std::string& bytes)>& ended = {}) = 0;
};

// Where the blobs and the index live: under base_path on an SFTP server, under the URL's prefix
// in an object store's bucket (whose "directory" is that prefix).
struct RemoteLayout {
  std::string dir;     // the directory holding them ("" for the login directory, the bucket)
  std::string prefix;  // the start of every blob's name in dir (what base_path adds after dir)
  std::string path_of(const std::string& name) const;  // of a name in dir
  std::string blob(const std::string& digest) const;
  std::string index_name() const;  // the index's name in dir
  std::string index() const;       // base_path + "index.sqlite"
};
RemoteLayout remote_layout(const std::string& base_path);

// Whether s begins with prefix (given in lower case), whatever the case of s.
bool starts_with_ci(const std::string& s, const char* prefix);
// A URL or name as it may appear inside a one-line reason: control characters as "?".
std::string printable(const std::string& s);

// A URL's authority split into its host (an IPv6 address in brackets) and the text of its port
// after a ":" (has_port tells whether there is one). Empty when it splits; else the reason, to
// follow the URL in a message.
std::string split_host_port(const std::string& authority, std::string& host, std::string& port,
                            bool& has_port);
// A port of 1 to 65535 in decimal digits; false for anything else.
bool parse_port(const std::string& text, int& port);

// True for a name an upload gives its temporary file, whatever the final name.
bool is_remote_temporary(const std::string& name);

// The transport and layout of a run, set up from the configuration.
struct RemoteLink {
  RemoteLayout layout;
  std::unique_ptr<RemoteTransport> session;
};
// Fails for a URL (or, for an object store, keys) that cannot work; otherwise the transport the
// URL's scheme names is opened (check link.session->failure() for whether it is usable).
Status open_remote(const Config& cfg, RemoteLink& link);

// Sends a fresh, consistent copy of the index to its place beside the blobs. With remote_now
// (what the listing shows there), a copy identical to the one last placed is not sent again.
Status place_index(Db& db, const Config& cfg, RemoteLink& link,
                   const RemoteEntry* remote_now = nullptr);

}  // namespace kestrold
