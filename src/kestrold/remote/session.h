// Inside the remote module only: the SFTP transport, an SSH session with many requests in
// flight, and where blobs and the index live under base_path. No other module includes this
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
#include "remote/transport.h"

namespace kestrold {

// One authenticated SSH session with an SFTP channel on which many requests are in flight at
// once. A failure to connect, or the loss of the connection, becomes failure(): every later
// operation answers with it at once instead of waiting out the time limit again. Every wait for
// the server is bounded by a deadline on the session's own socket.
// Files are placed by writing an exclusively created temporary of unpredictable name beside the
// final name (mode 0600), flushing it, then renaming it over the final name; directories are
// made mode 0700.
class RemoteSession : public RemoteTransport {
 public:
  explicit RemoteSession(const RemoteTarget& target);
  ~RemoteSession() override;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  const RemoteTarget& target() const;
  const std::string& failure() const override;

  Status list(const std::string& dir, std::map<std::string, RemoteEntry>& out,
              bool* missing) override;
  Status make_dirs(const std::string& dir) override;
  Status remove(const std::string& path) override;
  void upload(std::vector<Upload>& items,
              const std::function<void(const Upload&)>& ended = {}) override;
  void download(std::vector<Download>& items,
                const std::function<void(Download&, std::string& bytes)>& ended = {}) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrold
