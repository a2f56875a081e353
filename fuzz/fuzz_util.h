// Helpers shared by the fuzz targets: a scratch directory that lives as long as the process, and
// the check that stops a run at a broken invariant.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace kestrold_fuzz {

// A fresh directory under $TMPDIR, made once per process; the targets keep their state there so
// that a run never touches a real home or index.
inline const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes the directory runs after static destructors.
  static const std::string* dir = [] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/kestrold-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

// A broken invariant is a finding like a crash: abort so that libFuzzer saves the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace kestrold_fuzz
