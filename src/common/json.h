// JSON reading and writing for every module.
//
// Reading is strict: one value, optional surrounding space/tab/CR/LF only,
// no byte-order mark, no duplicate object keys, nesting limited to
// JSON_MAX_DEPTH. Error texts read "<reason> at line L column C".
//
// Writing is compact (no spaces), keys in insertion order (ordered_json),
// numbers shortest-round-trip, non-finite numbers as null, and invalid
// UTF-8 inside strings replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace zl {

using Json = nlohmann::ordered_json;

inline constexpr int JSON_MAX_DEPTH = 128;

// Parses exactly one JSON value from text.
Result<Json> parse_json(std::string_view text);

// An integer written beyond 64 bits: the tree holds it as floating point
// (the nearest double), and this keeps where it stood and how it was
// written, so decoders can still judge it as an integer out of range.
struct WideInteger {
  std::string pointer;  // JSON pointer, e.g. "/intervalMs" or "/rgba/3"
  std::string literal;  // as written, e.g. "18446744073709551616"
};

// As parse_json, but a key repeated in an object does not fail: the last
// value wins and the member's JSON pointer (e.g. "/crop/scale") is listed,
// so record decoders can still report the repetition. With wide_integers,
// the integers written beyond 64 bits are listed there.
Result<Json> parse_json_keeping_last(std::string_view text, std::vector<std::string>& duplicate_pointers,
                                     std::vector<WideInteger>* wide_integers = nullptr);

// Compact text of a value.
std::string to_json_text(const Json& value);

// A single-precision number as it should appear in written JSON: the double
// nearest to the float's shortest decimal form, so 0.1f is written 0.1 and
// not 0.10000000149011612. Non-finite values stay non-finite (written null).
Json json_f32(float value);

// Describes a JSON value the way decoding errors name what they found:
// "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace zl
