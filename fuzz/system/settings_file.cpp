// The settings file reader (config.json as a user or another program left
// it): a record or one error text with its position; a record written back
// reads as the same record.
#include <cstdlib>

#include "common/fs.h"
#include "system/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = zl::parse_app_config(text);
  if (!config) {
    if (config.error() != zl::INVALID_UTF8_TEXT && config.error().find(" at line ") == std::string::npos)
      std::abort();
    return 0;
  }
  auto again = zl::parse_app_config(zl::serialize_app_config(*config));
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
