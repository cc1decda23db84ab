// ZEPHYRLINE entry point.
#include "lib.h"

int main(int argc, char** argv) { return zl::run_application(argc, argv); }
