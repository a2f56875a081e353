// Fuzz target of diff_unified. The input holds both contents: the old one up to the first
// backslash not doubled (a doubled one stands for itself) and the byte after it, the new one the
// rest, as FuzzedDataProvider splits it; see the seeds in corpus/fuzz_diff.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "kestrold.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString();
  std::string b = in.ConsumeRemainingBytesAsString();
  std::string d = kestrold::diff_unified(a, b);
  if (a == b)
    kestrold_fuzz::require(d.empty(), "equal contents give no diff");
  else
    kestrold_fuzz::require(d == "--- a\n+++ b\n-" + a + "\n+" + b + "\n",
                           "different contents give the old one removed and the new one added");
  return 0;
}
