/*
 * Runs the program without arguments and expects usage text and status 0.
 */
#include <gtest/gtest.h>

#include "test_util.h"
using namespace kestrold::testing;
TEST(Smoke, Usage) {
  TempDir home;
  auto r = run(home.path(), {});
  EXPECT_NE(r.out.find("usage:"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}
