// The history as a read-only file system (FUSE): now/<root>/... as each root is now,
// scans/<end>/<root>/... as each finished scan left it, at/<when>/<root>/... as of any moment the
// command line names. mount uses search's layer below it: history, index, store, config and base.
//
// Invariants: every tree is exactly what a listing of its roots at its moment gives (files with
// their recorded size, mode and modification time, links as links, directories as needed); every
// byte read comes through the store's verified read, so that a damaged blob gives an error and
// never wrong bytes; nothing can be written. What the file system holds in memory is bounded by
// what the kernel holds of it, never by the size of a tree: directories are read from the index
// as they are listed, and a file is named by its version.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "config/config.h"
#include "index/index.h"
#include "store/store.h"

namespace kestrold {

// What mount_history tells its caller while it runs.
struct MountReport {
  std::function<void(const std::string& mountpoint)> mounted;  // once the file system answers
  std::function<void(const std::string& what)> warn;  // each distinct problem with a file, once
};

// Mounts the history at mountpoint (an existing directory, not holding kestrold's home) and
// answers until SIGINT or SIGTERM, or until it is unmounted (fusermount3 -u); then unmounts. Fails
// as a whole when FUSE is not available, the mount is refused, or the mountpoint cannot be used.
Status mount_history(Db& db, Store& store, const Config& cfg, const std::string& mountpoint,
                     const MountReport& report);

}  // namespace kestrold
