// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace zl {

// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the UTF-8 text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// Appends one code point as UTF-8 (the caller keeps it a valid scalar value).
void append_utf8(std::string& out, char32_t code_point);

// ASCII-only case folding.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zl
