// Inside the record module only: the words a refusal to read a file or directory is told in.
#pragma once

#include <string>

#include "base/status.h"

namespace kestrold {

// errno's words, with the common ones made plain: "not found", "permission denied".
std::string refusal_text(const Status& s);
std::string refusal_text(int err_no);

}  // namespace kestrold
