// Decoding of command arguments: each parameter is found by its camelCase
// key and decoded by its kind; the first failure becomes the call's
// rejection "invalid args `KEY` for command `NAME`: REASON".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/invoke.h"
#include "tft/tft_types.h"

namespace zl {

class ArgDecoder {
 public:
  explicit ArgDecoder(const Invocation& invocation) : inv_(invocation), command_(invocation.command) {}
  // Plug-in commands name themselves without their "plugin:NAME|" prefix.
  ArgDecoder(const Invocation& invocation, std::string_view command) : inv_(invocation), command_(command) {}

  Result<std::string> text(std::string_view key) const;
  // As text, refused when longer than max_bytes.
  Result<std::string> text(std::string_view key, std::size_t max_bytes) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  // A text that names a file or folder (a path, or a file name that becomes
  // one): as text, but a NUL byte is refused, since the system would act on
  // the path cut short at it, and so is a text longer than any path can be.
  Result<std::string> path(std::string_view key) const;
  Result<std::optional<std::string>> opt_path(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<bool>> opt_flag(std::string_view key) const;
  Result<std::uint8_t> u8(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::uint64_t> usize(std::string_view key) const;
  Result<std::int32_t> i32(std::string_view key) const;
  // Bytes: a JSON array of 0..255, or the call's binary argument of that key.
  Result<std::string> bytes(std::string_view key) const;
  // A JSON array of counts, each at least 1.
  Result<std::vector<std::uint32_t>> counts(std::string_view key) const;
  Result<ThemeCropViewportDto> crop(std::string_view key) const;
  Result<std::optional<ThemeCropViewportDto>> opt_crop(std::string_view key) const;
  Result<std::vector<WidgetPatchDto>> patches(std::string_view key) const;
  // Any JSON value, passed on unchanged (null included).
  Result<Json> json(std::string_view key) const;
  Result<std::optional<Json>> opt_json(std::string_view key) const;

  // The rejection of a key, for the checks a command makes across its keys.
  std::string reject(std::string_view key, std::string_view reason) const;

 private:
  // The value of the key, or null when absent; fails for a bytes payload.
  Result<const Json*> find(std::string_view key, bool required) const;

  const Invocation& inv_;
  std::string_view command_;
};

// The reason a path argument with a NUL byte is refused.
inline constexpr const char* PATH_NUL_REASON = "invalid value: a path with a NUL byte, expected a path";
// The longest path the system can open (PATH_MAX, its final NUL included).
inline constexpr std::size_t PATH_MAX_BYTES = 4096;
// The reason a text longer than its key allows is refused.
std::string text_too_long_reason(std::size_t length, std::size_t max_bytes, std::string_view what);

// Reasons, in the JSON reader's words.
std::string invalid_type_reason(const Json& value, std::string_view expected);
std::string invalid_value_reason(const Json& value, std::string_view expected);

}  // namespace zl
