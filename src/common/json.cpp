#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when there
// is none; then *bad is the length of the maximal invalid subpart (at least
// 1), which is what gets one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;  // no overlongs
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok =
        i + k < s.size() && byte(i + k) >= (k == 1 ? lo : 0x80) && byte(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

// ---------------------------------------------------------------------------
// Reading

// " at line L column C" for the byte at index; index == text.size() is the
// end of input, reported one column past the last byte.
std::string position_text(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = text.empty() ? 0 : index - line_start + 1;
  return fmt::format(" at line {} column {}", line, column);
}

// Walks the input for the lexer and records how far it has read, so SAX
// callbacks (which get no position) can place their own errors.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** read_end) : p_(p), read_end_(read_end) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *read_end_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** read_end_;
};

// End of the JSON number starting at i; only called on text the lexer has
// already accepted as a number.
std::size_t number_end(std::string_view text, std::size_t i) {
  const auto digits = [&] {
    while (i < text.size() && is_digit(text[i])) ++i;
  };
  if (text[i] == '-') ++i;
  if (text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    digits();
  }
  return i;
}

// Builds an ordered_json from SAX events, enforcing what nlohmann does not:
// unique keys and the depth limit. Also turns nlohmann's errors into the
// short reasons the rest of the app shows.
class Builder {
 public:
  Builder(std::string_view text, const char* const* read_end, std::vector<std::string>* duplicates = nullptr,
          std::vector<WideInteger>* wide_integers = nullptr)
      : text_(text), read_end_(read_end), duplicates_(duplicates), wide_integers_(wide_integers) {
    stack_.reserve(16);
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const std::string& text) {
    // The lexer falls back to floating point for integers beyond 64 bits.
    if (wide_integers_ && duplicates_ && text.find_first_of(".eE") == std::string::npos)
      wide_integers_->push_back(WideInteger{next_pointer(), text});
    return place(Json(value)) != nullptr;
  }
  bool string(std::string& value) { return place(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t& value) { return place(Json(std::move(value))) != nullptr; }

  bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& frame = stack_.back();
    auto& members = frame.value->get_ref<Json::object_t&>();
    bool duplicate = false;
    if (members.size() < kIndexedFrom) {
      duplicate = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    } else {
      // Large objects get a hash index so duplicate checks stay linear overall.
      if (frame.keys.empty()) {
        for (const auto& m : members) frame.keys.insert(m.first);
      }
      duplicate = !frame.keys.insert(name).second;
    }
    if (duplicate && duplicates_) {
      // Lenient mode: the last value wins and the place is remembered.
      std::string pointer = frame.pointer + "/" + pointer_escape(name);
      // What the earlier value held is gone with it.
      if (wide_integers_)
        std::erase_if(*wide_integers_, [&](const WideInteger& w) {
          return w.pointer == pointer || w.pointer.starts_with(pointer + "/");
        });
      duplicates_->push_back(std::move(pointer));
      for (auto& m : members)
        if (m.first == name) {
          m.second = nullptr;
          slot_ = &m.second;
        }
      frame.key = std::move(name);
      return true;
    }
    if (duplicate) {
      // The lexer has just read the key's closing quote.
      return fail(fmt::format("duplicate key `{}`", name), read_pos() - 1);
    }
    frame.key = name;
    members.emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    // position counts the bytes the lexer consumed, including the one it
    // stopped on; at the end of input it is one past the end.
    const std::size_t stop = std::min(position == 0 ? 0 : position - 1, text_.size());
    if (ex.id == 406) return fail("number out of range", stop);  // a literal beyond double range

    // "... syntax error while parsing <context> - <detail>"
    const std::string_view what = ex.what();
    constexpr std::string_view kWhile = "while parsing ";
    const std::size_t context_at = what.find(kWhile);
    const std::size_t dash = context_at == std::string_view::npos ? what.npos : what.find(" - ", context_at);
    if (dash == std::string_view::npos) return fail("expected value", stop);
    const std::string_view context =
        what.substr(context_at + kWhile.size(), dash - context_at - kWhile.size());
    const std::string_view detail = what.substr(dash + 3);

    if (detail.starts_with("unexpected ")) {
      return unexpected_token(context, detail.starts_with("unexpected end of input"), position, stop, token);
    }
    return lexer_error(context, detail.substr(0, detail.find("; last read: ")), stop, token);
  }

 private:
  // Objects of this many keys or more look duplicates up in a hash set.
  static constexpr std::size_t kIndexedFrom = 16;

  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;
    std::string pointer;  // JSON pointer of this container (lenient mode only)
    std::string key;      // the member being read
  };

  static std::string pointer_escape(std::string_view key) {
    std::string out;
    for (char c : key) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out.push_back(c);
    }
    return out;
  }

  // JSON pointer of the value about to be placed (lenient mode only).
  std::string next_pointer() const {
    if (stack_.empty()) return {};
    const Frame& parent = stack_.back();
    return parent.pointer + "/" +
           (parent.value->is_array() ? std::to_string(parent.value->size()) : pointer_escape(parent.key));
  }

  std::size_t read_pos() const { return static_cast<std::size_t>(*read_end_ - text_.data()); }

  bool fail(std::string_view reason, std::size_t index) {
    error_ = fmt::format("{}{}", reason, position_text(text_, index));
    return false;
  }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool open(Json&& container) {
    if (stack_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
      // The lexer has just read the opening bracket.
      return fail("recursion limit exceeded", read_pos() - 1);
    }
    std::string pointer = duplicates_ ? next_pointer() : std::string();
    Json* value = place(std::move(container));
    stack_.push_back(Frame{value, {}, std::move(pointer), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool top_is_empty(bool array) const {
    return !stack_.empty() && stack_.back().value->is_array() == array && stack_.back().value->empty();
  }

  // A well-formed token the parser did not expect. The lexer has read all of
  // it, so it starts its own length before position.
  bool unexpected_token(std::string_view context, bool end_token, std::size_t position, std::size_t stop,
                        const std::string& token) {
    // The lexer also ends input at a NUL byte; that one is a stray character.
    const bool at_end = end_token && stop == text_.size();
    std::size_t at = stop;
    bool number = false;
    if (!end_token) {
      const std::size_t end = std::min(position, text_.size());
      const char last = text_[end - 1];
      std::size_t length = 1;  // punctuation
      number = is_digit(last);
      if (last == '"' || number) {
        length = token.size();  // the raw text of a well-formed string or number
      } else if (last == 'e') {
        length = text_[end - std::min<std::size_t>(end, 4)] == 't' ? 4 : 5;
      } else if (last == 'l') {
        length = 4;
      }
      at = end - std::min(length, end);
    }
    // A number right after a digit: the lexer split "01" after the zero.
    const bool leading_zero = number && at > 0 && is_digit(text_[at - 1]);

    if (context == "value") {
      if (at_end)
        return fail(top_is_empty(true) ? "EOF while parsing a list" : "EOF while parsing a value", at);
      return fail("expected value", at);
    }
    if (context == "object key") {
      if (at_end)
        return fail(top_is_empty(false) ? "EOF while parsing an object" : "EOF while parsing a value", at);
      return fail("key must be a string", at);
    }
    if (at_end)
      return fail(context == "array" ? "EOF while parsing a list" : "EOF while parsing an object", at);
    if (leading_zero) return fail("invalid number", at);
    return fail(punctuation_reason(context), at);
  }

  // A malformed token: the lexer stopped on the offending byte.
  bool lexer_error(std::string_view context, std::string_view message, std::size_t stop,
                   const std::string& token) {
    const bool at_end = stop == text_.size();
    const bool in_string = message.starts_with("invalid string");
    if (context == "value" || (context == "object key" && in_string)) {
      if (in_string) {
        if (at_end) return fail("EOF while parsing a string", stop);
        if (message.find("backslash") != message.npos || message.find("hex digits") != message.npos) {
          return fail("invalid escape", stop);
        }
        if (message.find("surrogate") != message.npos) return fail("invalid unicode code point", stop);
        if (message.find("control character") != message.npos) {
          return fail("control character (\\u0000-\\u001F) found while parsing a string", stop);
        }
        if (message.find("UTF-8") != message.npos) return fail("invalid UTF-8", stop);
        return fail("invalid escape", stop);
      }
      if (at_end) return fail("EOF while parsing a value", stop);
      if (message.starts_with("invalid number")) return fail("invalid number", stop);
      return fail("expected value", stop);
    }
    // Punctuation was expected; whatever token began there is the fault.
    const std::size_t at = malformed_token_start(message, stop, token);
    return fail(context == "object key" ? "key must be a string" : punctuation_reason(context), at);
  }

  static std::string_view punctuation_reason(std::string_view context) {
    if (context == "array") return "expected `,` or `]`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "object separator") return "expected `:`";
    return "expected value";
  }

  // Where a malformed token began, given the byte the lexer stopped on.
  std::size_t malformed_token_start(std::string_view message, std::size_t stop,
                                    const std::string& token) const {
    if (message == "invalid literal") {
      // Either an unknown byte (the token is that byte) or a proper prefix of
      // true/false/null followed by a wrong byte.
      for (std::size_t back = 1; back <= 4 && back <= stop; ++back) {
        const std::size_t start = stop - back;
        const char c = text_[start];
        const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
        if (!literal.empty()) {
          return back < literal.size() && literal.starts_with(text_.substr(start, back)) ? start : stop;
        }
        if (std::string_view("ruelas").find(c) == std::string_view::npos) break;
      }
      return stop;
    }
    // Strings and numbers: the lexer's token text is the raw bytes from the
    // token's first byte through the stop byte, a control byte shown as
    // "<U+XXXX>".
    std::size_t raw = token.size();
    std::size_t end = stop;
    if (stop < text_.size()) {
      end = stop + 1;
      if (static_cast<unsigned char>(text_[stop]) < 0x20 && raw >= 7) raw -= 7;
    }
    return end - std::min(raw, end);
  }

  std::string_view text_;
  const char* const* read_end_;
  Json root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;  // the member a value after a key goes into
  std::vector<std::string>* duplicates_ = nullptr;
  std::vector<WideInteger>* wide_integers_ = nullptr;
  std::string error_;
};

// ---------------------------------------------------------------------------
// Writing

// Shortest round-trip digits of a finite double: value = 0.digits * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Decimal shortest_decimal(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  ++i;  // 'e'
  if (i < text.size() && text[i] == '+') ++i;
  int exponent = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

// JSON form: plain decimals from 1e-6 up to below 1e21, always with a
// fraction so the value reads back as floating point; exponent form outside
// that (the same switch points as JavaScript's own number text).
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const Decimal d = shortest_decimal(value);
  const int n = static_cast<int>(d.digits.size());
  const int point = d.point;
  if (d.negative) out.push_back('-');
  if (point >= n && point <= 21) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 21) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out += fmt::format("e{}", point - 1);
  }
}

// Plain decimal without an exponent at any magnitude, as error texts show it.
std::string plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Decimal d = shortest_decimal(value);
  const int n = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else if (d.point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t n = utf8_sequence(s, i, &bad)) {
        i += n;
        continue;
      }
      flush();
      out += kReplacement;
      i += bad;
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  flush();
  out.push_back('"');
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      break;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      break;
    case Json::value_t::number_float:
      append_float(out, value.get<Json::number_float_t>());
      break;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      // Never produced by parsing; nlohmann's own object form is fine here.
      out += value.dump();
      break;
  }
}

}  // namespace

namespace {
Result<Json> parse_json_impl(std::string_view text, std::vector<std::string>* duplicates,
                             std::vector<WideInteger>* wide_integers);
}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_json_impl(text, nullptr, nullptr); }

Result<Json> parse_json_keeping_last(std::string_view text, std::vector<std::string>& duplicate_pointers,
                                     std::vector<WideInteger>* wide_integers) {
  duplicate_pointers.clear();
  if (wide_integers) wide_integers->clear();
  return parse_json_impl(text, &duplicate_pointers, wide_integers);
}

namespace {
Result<Json> parse_json_impl(std::string_view text, std::vector<std::string>* duplicates,
                             std::vector<WideInteger>* wide_integers) {
  // nlohmann silently skips a byte-order mark; a JSON text must not start
  // with one.
  if (!text.empty() && text.front() == '\xEF') return fail("expected value" + position_text(text, 0));

  const char* read_end = text.data();
  Builder builder(text, &read_end, duplicates, wide_integers);
  const TrackingIterator first(text.data(), &read_end);
  const TrackingIterator last(text.data() + text.size(), &read_end);
  // Not strict: the check for trailing bytes is done below, where the exact
  // offending byte is known.
  const bool ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/false, /*ignore_comments=*/false);
  if (!ok) {
    if (builder.error().empty()) return fail("expected value" + position_text(text, 0));
    return fail(builder.error());
  }

  Json& root = builder.root();
  std::size_t end = static_cast<std::size_t>(read_end - text.data());
  if (root.is_number()) {
    // The lexer peeks one byte past a number; find its real end.
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    end = number_end(text, start);
  }
  std::size_t rest = end;
  while (rest < text.size() && is_space(text[rest])) ++rest;
  if (rest < text.size()) {
    if (root.is_number() && rest == end && is_digit(text[rest])) {
      return fail("invalid number" + position_text(text, rest));  // "01"
    }
    return fail("trailing characters" + position_text(text, rest));
  }
  return std::move(root);
}
}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

Json json_f32(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  double nearest = 0;
  std::from_chars(buf, res.ptr, nearest);
  return Json(nearest);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", plain_float(value.get<Json::number_float_t>()));
    case Json::value_t::string:
      return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    if (const std::size_t n = utf8_sequence(bytes, i, &bad)) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zl
