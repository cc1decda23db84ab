// Common main for every test area.
#include <gtest/gtest.h>

#include "system/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zl::init_logging();
  return RUN_ALL_TESTS();
}
