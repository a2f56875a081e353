// Maintenance: the retention purge of old versions and the collection of blobs no version names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "kestrold.h"

namespace kestrold {

int purge_old(Db& db, Store& /*store*/, int keep_days) {
  if (keep_days < 0) return 0;
  // Rows stamped 0 (recorded before times were kept) are older than any cutoff.
  int64_t cutoff =
      std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)) - int64_t{keep_days} * 86400, 1);
  WriteTxn txn(db);
  if (!txn.ok()) return 0;
  if (!db.run("DELETE FROM versions WHERE mtime < " + std::to_string(cutoff) +
              " AND id NOT IN (SELECT MAX(id) FROM versions GROUP BY path);"))
    return 0;
  int removed = sqlite3_changes(db.handle());
  return txn.commit() ? removed : 0;
}

int gc_blobs(Db& db, Store& store) {
  // The write lock is held from the query to the last delete, so no ingestion can commit a row
  // naming a blob between the moment it is found unreferenced and the moment it is gone.
  WriteTxn txn(db);
  if (!txn.ok()) return 0;
  auto rows =
      db.query("SELECT digest FROM blobs WHERE digest NOT IN (SELECT digest FROM versions);");
  int count = 0;
  for (auto& row : rows) {
    const std::string& digest = row["digest"];
    // A row whose text is not a digest names no file of the store; only its row goes.
    if (is_digest(digest) && ::unlink(store.path_for(digest).c_str()) != 0 && errno != ENOENT)
      continue;  // keeps its row, so a later collection tries again
    db.run("DELETE FROM blobs WHERE digest='" + db_safe_string(digest) + "';");
    ++count;
  }
  store.sweep_temporaries();
  txn.commit();
  return count;
}

}  // namespace kestrold
