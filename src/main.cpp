// ZEPHYRLINE entry point.
#include <cstdio>

#include "common/logger.h"
#include "lib.h"
#include "log.h"

int main() {
  zl::init_logging();
  zl::log_info(zl::LOG_TARGET_LIB, "应用已启动（ZEPHYRLINE）");
  zl::log_info(zl::LOG_TARGET_LIB, "应用版本: {}", ZL_APP_VERSION);
  auto dir = zl::resolve_install_dir();
  zl::log_info(zl::LOG_TARGET_LIB, "安装目录: {}", dir ? dir->string() : dir.error());
  std::fputs("The desktop window is not built yet: this build has the back-end core only.\n", stderr);
  return 0;
}
