// Upload sync: offers every stored blob to the remote upload operation and counts the successes.
#include "kestrold.h"

namespace kestrold {

int uploader_sync(Db& db, const Config& cfg) {
  if (cfg.remote_url.empty()) return 0;
  Store store(cfg.spool_dir);
  int count = 0;
  for (auto& row : db.query("SELECT digest FROM blobs;")) {
    const std::string& digest = row["digest"];
    std::string err;
    if (remote_upload_wolfssh(cfg.remote_url, cfg.remote_username, store.path_for(digest),
                              cfg.remote_base_path + digest, err))
      ++count;
  }
  return count;
}

}  // namespace kestrold
