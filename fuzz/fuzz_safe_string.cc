// Fuzz target of SQL quoting: any bytes stored as a text value through db_safe_string and
// selected back come back exactly as they were; a value with a zero byte, where the statement text
// ends, makes the statement fail and stores nothing, never something else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "kestrold.h"

namespace {

kestrold::Db& scratch_db() {
  static kestrold::Db* db = [] {
    auto* d = new kestrold::Db(kestrold_fuzz::scratch_dir() + "/quoting.sqlite");
    // Durability is beside the point here and a sync per input would dominate the run.
    d->exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
    kestrold_fuzz::require(d->run("CREATE TABLE t(v TEXT);").ok(), "the scratch table is created");
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrold::Db& db = scratch_db();
  std::string s(reinterpret_cast<const char*>(data), size);
  bool has_zero = s.find('\0') != std::string::npos;

  using kestrold_fuzz::require;
  require(db.run("DELETE FROM t;").ok(), "the table is emptied");
  bool stored = db.run("INSERT INTO t VALUES('" + kestrold::db_safe_string(s) + "')").ok();
  auto rows = db.query("SELECT v FROM t;");
  if (has_zero) {
    // The statement text ends at the zero byte, and with it the literal: nothing may be stored.
    require(!stored && rows.empty(), "a value with a zero byte stores nothing");
    return 0;
  }
  require(stored, "the quoted text makes a valid statement");
  require(rows.size() == 1, "one row is stored");
  require(rows[0]["v"] == s, "the text comes back as it was");
  return 0;
}
