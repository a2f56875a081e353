// Program entry.
#include "kestrold.h"

int main(int argc, char** argv) {
  // SQLite's count of the memory it holds takes one process-wide mutex per allocation, which the
  // threads of a walk that use the index at once would otherwise queue on; nothing reads it.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return kestrold::cli_main(argc, argv);
}
