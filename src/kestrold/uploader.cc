// Upload sync: offers every stored blob to the remote upload operation and counts the successes.
#include <algorithm>

#include "kestrold.h"

namespace kestrold {

int uploader_sync(Db& db, const Config& cfg, std::vector<std::string>* reasons,
                  const SyncProgress& progress) {
  if (cfg.remote_url.empty()) return 0;
  Store store(cfg.spool_dir);
  auto rows = db.query("SELECT digest FROM blobs;");
  const int total = static_cast<int>(rows.size());
  int count = 0;
  for (auto& row : rows) {
    const std::string& digest = row["digest"];
    if (progress) progress(count, total, digest);
    std::string err;
    if (remote_upload_wolfssh(cfg.remote_url, cfg.remote_username, store.path_for(digest),
                              cfg.remote_base_path + digest, err))
      ++count;
    else if (reasons && std::find(reasons->begin(), reasons->end(), err) == reasons->end())
      reasons->push_back(err);
  }
  // The session served this sync; the next one connects afresh and retries a failed remote.
  remote_disconnect();
  return count;
}

}  // namespace kestrold
