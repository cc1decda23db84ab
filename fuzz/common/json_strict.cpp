// The strict JSON reader (settings, theme pack configuration, fixtures):
// any bytes give a value or one error text with its position, and a value
// read back from its own compact text is the same value.
#include <cstdlib>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zl::parse_json(text);
  if (!parsed) {
    if (parsed.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = zl::to_json_text(*parsed);
  auto again = zl::parse_json(written);
  if (!again || zl::to_json_text(*again) != written) std::abort();
  (void)zl::describe_json_value(*parsed);
  return 0;
}
