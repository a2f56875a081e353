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
  int64_t mtime = 0;     // seconds
  int64_t mtime_ns = 0;  // the same to the finest the server tells (an object store: ms)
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
  // Once placed: no earlier than the modification time a listing gives the placed copy, by the
  // server's clock (RemoteEntry::mtime_ns), so that sync need not list the remote again to know
  // it; 0 when the transport could not tell.
  int64_t placed_ns = 0;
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
  // Hand the bytes to the callback, not only the verdict: for small ranges, as the bytes are
  // held in memory.
  bool keep = false;
  // When set, the bytes go to an unnamed file made in this local directory as they arrive, and
  // never are in memory whole; once the item is done, `file` holds that file open for the
  // callback to take. A file not taken is closed, and gone, after the callback.
  std::string local_dir;
  Fd file;
  bool done = false;  // read whole and matching its digest
  std::string err;    // otherwise the reason
};

// What transports do with the file of a download that has local_dir: make it, add the bytes in
// the order of the file, and start it over for a try that reads again from the start. The
// reasons name the local directory.
Status open_download_file(Download& d);
Status write_download_file(Download& d, const char* data, std::size_t n);
Status rewind_download_file(Download& d);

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

// Where the blobs and the index live: in the directory base_path names on an SFTP server
// (whether or not it ends in "/"), under the URL's prefix in an object store's bucket (whose
// "directory" is that prefix).
struct RemoteLayout {
  std::string dir;  // the directory holding them ("" for the login directory, the bucket)
  // The start of every name in dir: empty, but for a remote earlier builds wrote beside a
  // base_path without a final "/" (<name><digest>, <name>index.sqlite).
  std::string prefix;
  std::string path_of(const std::string& name) const;  // of a name in dir
  std::string blob(const std::string& digest) const;
  std::string index_name() const;  // the index's name in dir
  std::string index() const;       // its whole path
};
RemoteLayout remote_layout(const std::string& base_path);
// Where earlier builds put the files of a base_path without a final "/": beside it, in its
// parent, each name starting with its last component. False for a base_path that ends in "/".
bool earlier_layout(const std::string& base_path, RemoteLayout& out);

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
  // Where earlier builds put this base_path's files, when they could have (no final "/").
  bool has_earlier = false;
  RemoteLayout earlier;
  std::unique_ptr<RemoteTransport> session;
};
// Fails for a URL (or, for an object store, keys) that cannot work; otherwise the transport the
// URL's scheme names is opened (check link.session->failure() for whether it is usable).
Status open_remote(const Config& cfg, RemoteLink& link);

// Lists the remote's directory. When it holds no index but earlier builds placed this
// base_path's files beside it, and their index is there, the link's layout becomes that one and
// the listing is of it, said once in the report (with status 0): the remote is kept where it
// is. missing, as for RemoteTransport::list, tells a directory that does not exist.
Status list_remote(RemoteLink& link, std::map<std::string, RemoteEntry>& listing, bool* missing,
                   Report& report);

// Sends a fresh, consistent copy of the index to its place beside the blobs. With remote_now
// (what the listing shows there), a copy identical to the one last placed is not sent again.
Status place_index(Db& db, const Config& cfg, RemoteLink& link,
                   const RemoteEntry* remote_now = nullptr);

// Replaces data_dir/<name>, a record a run keeps of the remote, with text: whole or not at all
// (a temporary renamed over it). A record that could not be written is made anew by a later run.
void replace_record(const Config& cfg, const char* name, const std::string& text);

// Whether this home placed an index at the link's place (under the configuration's URL), or was
// recovered from the index there: what data/remote-index says.
bool remote_is_known(const Config& cfg, const RemoteLink& link);
// Records that the home was recovered from the index there (of `size` bytes), so that its next
// sync may replace it.
void note_recovered_from(const Config& cfg, const RemoteLink& link, uint64_t size);

// The largest remote index a run takes; the README states it.
constexpr uint64_t kRemoteIndexLimit = uint64_t{16} << 30;

// The remote index, fetched into an unnamed file of data_dir (bounded by what the listing says
// of it and by kRemoteIndexLimit, checked to fit, hashed as it arrives) and opened as a foreign
// index, whose reads nothing in it controls.
struct RemoteIndexCopy {
  Fd file;
  std::unique_ptr<ForeignIndex> index;
  uint64_t size = 0;
};
// Every reason names the remote index ("the remote index <path> is damaged: ..."): Corrupt for
// one SQLite finds damaged or cannot read, InvalidArgument for one of a newer schema or without
// kestrold's tables or over the limit, IOError when it could not be fetched or stored here.
Status fetch_remote_index(const Config& cfg, RemoteLink& link, const RemoteEntry& entry,
                          RemoteIndexCopy& out);
// Whether this home may write to the remote (place blobs, replace the index): always when the
// remote holds no index (nothing to lose), or an index the home placed or was recovered from, or
// one whose history this home's index holds; never when the remote's index holds another home's
// history, or one that cannot be read (whose history is unknown). why: the reason when not.
Status home_may_write(Db& db, const Config& cfg, RemoteLink& link,
                      const std::map<std::string, RemoteEntry>& listing, bool& may,
                      std::string& why);

// Whether the store holds this content, loose or packed (as db says).
bool held_here(Db& db, Store& store, const std::string& digest);

// Fetches each item into the store, checked against its digest as it arrives, written to an
// unnamed file beside the store and never held in memory, and made durable and put in place a
// group at a time under the index's write lock (so that an interrupted run keeps most of what it
// fetched); ended is told of each item as it ends, stored when it was put in the store. Returns
// how many were stored; `stored` is the first failure to store one.
int fetch_blobs(Db& db, const Config& cfg, RemoteTransport& remote, std::vector<Download>& todo,
                const std::function<void(const Download&, bool stored)>& ended, Status& stored);

}  // namespace kestrold
