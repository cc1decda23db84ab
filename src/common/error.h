// Error values shared by every module: operations answer a value or an
// error text that travels unchanged to the front end.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace zl {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// "<system message> (os error N)", the form every I/O error takes when it
// becomes text.
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error_text();

// "<message> (os error N)" from a std::error_code of the system category.
std::string os_error_text(const std::error_code& ec);

}  // namespace zl
