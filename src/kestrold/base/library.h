// A shared library loaded by the command that needs it instead of by every run at start-up, and
// the table of its functions a module resolves from it.
//
// Invariants: a SharedLibrary that loaded owns one reference to the library and gives it back on
// destruction; the library itself is never unloaded while the process runs (RTLD_NODELETE), so
// that what it left behind (thread-exit handlers, atexit entries, memory of its own) keeps
// pointing at mapped code, and a second load costs only a lookup. Every symbol is bound when the
// library loads (RTLD_NOW): a library missing a function fails the load, never a later call.
#pragma once

#include <string>

#include "base/status.h"

namespace kestrold {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Loads soname (libssh.so.4, say) for purpose ("SFTP"); package names what provides it, when
  // known. The failure says what could not be loaded, why, what for and what to install:
  // "cannot load libssh.so.4 for SFTP (<the loader's reason>): install libssh-4".
  Status load(const std::string& soname, const std::string& purpose, const std::string& package);

  // Binds fn to the library's function of that name; a failure names it.
  template <class Fn>
  Status bind(const char* name, Fn*& fn) const {
    void* address = symbol(name);
    if (!address) return missing(name);
    fn = reinterpret_cast<Fn*>(address);
    return Status::Ok();
  }

 private:
  void* symbol(const char* name) const;
  Status missing(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_;
};

}  // namespace kestrold

// A module's table of a library's functions is a struct with one pointer per function, named as
// the function: KESTROLD_LIBRARY_POINTER(f) declares one in the struct, KESTROLD_LIBRARY_BIND(f)
// binds it from a SharedLibrary named `library` in a function returning Status.
#define KESTROLD_LIBRARY_POINTER(f) decltype(&::f) f = nullptr;
#define KESTROLD_LIBRARY_BIND(f) \
  if (Status bound = library.bind(#f, f); !bound.ok()) return bound;
