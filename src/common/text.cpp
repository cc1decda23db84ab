/*
 * Handles UTF-8 by hand, without a locale. Trimming decodes one code point at a time, forward from
 * the front and then backward from the end, and stops at the first one that is not white space or
 * does not decode, so bytes it cannot read are kept. The case helpers work byte by byte and change
 * ASCII letters only.
 */
#include "common/text.h"

#include <cstdint>

namespace zl {
namespace {

// U+200B and U+FEFF are not in the set, so trimming leaves them in place.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed code point at text[i]; answers its length, or 0
// when the bytes there are not a well-formed sequence.
size_t decode_at(std::string_view text, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // The lead byte gives the length. A stray continuation byte (0x80 to 0xBF) gives 0, and a
  // sequence cut off by the end of the text is refused before its missing bytes are read.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six more. E3 80 80
  // gives 3, then 0xC0, then 0x3000.
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  out = v;
  return len;
}

// Length of the last code point ending at text[end-1], or 0.
size_t decode_before(std::string_view text, size_t end, char32_t& out) {
  size_t start = end;
  for (size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) {
      size_t len = decode_at(text, start, out);
      // The sequence must end exactly at end. For 'A' followed by a stray 0x80 the search lands on
      // 'A', whose length 1 falls short, so the answer is 0.
      return start + len == end ? len : 0;
    }
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    char32_t c;
    size_t len = decode_before(text, end, c);
    if (len == 0 || !is_white_space(c)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The value picks the length: U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes from 0x80 up are left alone, so multi-byte UTF-8 sequences survive unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zl
