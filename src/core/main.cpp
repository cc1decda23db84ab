// ZEPHYRLINE entry point.
#include <cstdio>
#include <cstdlib>

#include "core/lib.h"

int main(int argc, char** argv) {
  int code = zl::run_application(argc, argv);
  // Detached worker threads outlive the event loop; leave without running
  // static destructors under their feet. The exit road has already shut the
  // devices, audio and sensors down.
  std::fflush(nullptr);
  std::_Exit(code);
}
