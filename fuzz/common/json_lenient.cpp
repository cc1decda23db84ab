// The lenient call-body reader: repeated keys keep the last value and are
// listed by JSON pointer, integers beyond 64 bits are listed as written.
// Every listed pointer must name a member of the tree that came back.
#include <cstdlib>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> duplicates;
  std::vector<zl::WideInteger> wide;
  auto parsed = zl::parse_json_keeping_last(text, duplicates, &wide);
  auto strict = zl::parse_json(text);
  if (!parsed) {
    if (strict) std::abort();  // lenient never refuses what strict takes
    return 0;
  }
  if (duplicates.empty() != strict.has_value()) std::abort();
  for (const auto& pointer : duplicates)
    if (!parsed->contains(zl::Json::json_pointer(pointer))) std::abort();
  for (const auto& w : wide) {
    const zl::Json::json_pointer at(w.pointer);
    if (!parsed->contains(at) || !(*parsed)[at].is_number_float()) std::abort();
    if (w.literal.empty() || w.literal.find_first_not_of("-0123456789") != std::string::npos) std::abort();
  }
  (void)zl::to_json_text(*parsed);
  return 0;
}
