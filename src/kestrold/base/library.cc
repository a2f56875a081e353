// Loading shared libraries at run time: one reference per SharedLibrary, never an unload.
#include "base/library.h"

#include <dlfcn.h>

namespace kestrold {

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

Status SharedLibrary::load(const std::string& soname, const std::string& purpose,
                           const std::string& package) {
  // Loading again first gives back the earlier reference; handle_ is then overwritten even on
  // failure, so the destructor cannot close the old one twice.
  if (handle_) ::dlclose(handle_);
  soname_ = soname;
  handle_ = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_) return Status::Ok();
  // dlerror clears its message as it returns it, so it is called once and kept.
  const char* why = ::dlerror();
  std::string message = "cannot load " + soname + " for " + purpose;
  if (why && *why) message += std::string(" (") + why + ")";
  message += ": install " + (package.empty() ? "the package that provides it" : package);
  return Status::IOError(message);
}

// Null before a successful load too, which bind turns into the error from missing.
void* SharedLibrary::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

Status SharedLibrary::missing(const char* name) const {
  return Status::IOError(soname_ + " has no function " + name +
                         ": it is not the version kestrold was built for");
}

}  // namespace kestrold
