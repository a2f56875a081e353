// Inside the remote module only: the object-store transport (S3's REST interface, path-style,
// signed with Signature V4) and the keys it signs with. No other module includes this header.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "config/config.h"
#include "remote/remote.h"
#include "remote/transport.h"

namespace kestrold {

struct ObjectStoreKeys {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string source;  // where they were read, for messages that ask to check them
};

// The keys from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY when both are set, else from the
// `s3_access_key = ...` and `s3_secret_key = ...` lines of config_dir/credentials (whose first
// line stays the HTTP token), which no other user may read. InvalidArgument, saying what to set,
// when neither holds both.
Status object_store_keys(const Config& cfg, ObjectStoreKeys& out);

// Requests go out on as many connections at once as help, each wait bounded; a failure to
// connect, keys or a clock the server refuses, a missing bucket or a lost connection become
// failure(). A path is an object's whole key in the target's bucket; a listing of dir is of the
// keys under "dir/" up to the next "/".
std::unique_ptr<RemoteTransport> open_object_store(const ObjectStoreTarget& target,
                                                   const ObjectStoreKeys& keys, bool verify_tls);

}  // namespace kestrold
