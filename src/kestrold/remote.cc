// Remote upload: the transport behind sync. None is built in yet; every upload reports failure.
#include "kestrold.h"

namespace kestrold {

bool remote_upload_wolfssh(const std::string& /*url*/, const std::string& /*username*/,
                           const std::string& /*local_path*/, const std::string& /*remote_path*/,
                           std::string& err) {
  err = "wolfssh not vendored yet (deps/wolfssh empty)";
  return false;
}

}  // namespace kestrold
