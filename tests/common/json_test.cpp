/*
 * Pins down the exact text behaviour of the JSON layer: what parses, how errors are worded and
 * placed, and how values are written back. Most tests walk a table of inputs and expected strings,
 * so a change of wording, column or digit fails on its own row. Parsing and writing are checked
 * together by round trips, including thousands of random doubles compared bit for bit. Numbers
 * made from floats, descriptions of values and UTF-8 repair have their own tables, and the repair
 * rule returns in the writer's test for bad strings and keys.
 */
#include "common/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zl {
namespace {

// nest(3) gives `[[[]]]`. Parentheses matter in the constructor calls: braces would build a
// two-character string from the depth and the bracket.
std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both members are std::string rather than char pointers, so an input can carry a NUL byte with an
// explicit length.
struct TextCase {
  std::string input;
  std::string expected;
};

// Keys keep their input order, so `z` stays ahead of `a`. A number with a fraction or exponent
// stays floating and is written with a fraction (1e3 becomes 1000.0), whereas -0 is an integer and
// loses its sign. 18446744073709551616 is one above the unsigned 64-bit range, so it turns into a
// double and is written from its shortest digits, 18446744073709552, padded with zeros. Escapes
// are decoded on reading, and only quotes, backslashes and control characters below 0x20 are
// escaped again.
TEST(JsonParse, GoodValuesRoundTripCompactInKeyOrder) {
  const TextCase cases[] = {
      {R"({"z":1,"a":{"y":[true,false,null],"b":"x"},"m":[],"e":{}})",
       R"({"z":1,"a":{"y":[true,false,null],"b":"x"},"m":[],"e":{}})"},
      {" \t\r\n[1, 2 ,\n3] \n", "[1,2,3]"},
      {R"({"a":2.0,"b":1e3,"c":-0,"d":0.1,"e":-1.5E-3})",
       R"({"a":2.0,"b":1000.0,"c":0,"d":0.1,"e":-0.0015})"},
      {R"("\u00e9\ud83d\ude00 \" \\ \/ \b\f\n\r\t \u0001 \u007f")",
       "\"\xC3\xA9\xF0\x9F\x98\x80 \\\" \\\\ / \\b\\f\\n\\r\\t \\u0001 \x7F\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "18446744073709552000.0"},
      {R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(to_json_text(*parsed), c.expected) << c.input;
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  const auto parsed = parse_json("[5, -5, 2.0, 1e3, 18446744073709551616]");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json& v = *parsed;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<std::uint64_t>(), 5u);
  // is_number_integer also holds for unsigned values, so the second test is what proves the signed
  // kind.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::int64_t>(), -5);
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
}

// Columns count bytes from 1 and start again after each newline. Input that ends too early is
// reported one past its last byte: `[1,` has three bytes and gives column 4, and text ending in a
// newline gives column 1 of the next line. Completely empty input is the exception with column 0.
TEST(JsonParse, ErrorsNameReasonAndPosition) {
  const TextCase cases[] = {
      // Empty input and end of input: one column past the last byte.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {R"({"a")", "EOF while parsing an object at line 1 column 5"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 8"},
      {R"("abc)", "EOF while parsing a string at line 1 column 5"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"{\n  \"a\": [1,\n", "EOF while parsing a value at line 3 column 1"},
      // Byte-order mark, even before a valid value.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // Trailing characters, including a NUL byte the lexer would take as the end.
      {"[1]x", "trailing characters at line 1 column 4"},
      {"1e5 x", "trailing characters at line 1 column 5"},
      {"0 1", "trailing characters at line 1 column 3"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      // Duplicate keys, reported at the closing quote of the repeated key.
      {R"({"a":1,"a":2})", "duplicate key `a` at line 1 column 10"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate key `a` at line 3 column 5"},
      {R"({"o":{"b":1,"b":2}})", "duplicate key `b` at line 1 column 15"},
      // Something other than a value.
      {"[1,]", "expected value at line 1 column 4"},
      {"tx", "expected value at line 1 column 2"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {std::string("[\0]", 3), "expected value at line 1 column 2"},
      // Punctuation expected; the token that stands there is at fault.
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1 tru", "expected `,` or `]` at line 1 column 4"},
      {"[1 \"abc", "expected `,` or `]` at line 1 column 4"},
      {"[truex", "expected `,` or `]` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" "b"})", "expected `:` at line 1 column 6"},
      {"{x:1}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      // Strings.
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"({"k\q":1})", "invalid escape at line 1 column 5"},
      {R"("\ud800x")", "invalid unicode code point at line 1 column 8"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC3\x28\"", "invalid UTF-8 at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 3"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error(), c.expected) << c.input;
  }
}

TEST(JsonParse, NestingLimitCountsArraysAndObjects) {
  EXPECT_TRUE(parse_json(nest(JSON_MAX_DEPTH)).has_value());

  // One bracket per column puts the first bracket beyond the limit of 128 at column 129.
  const auto too_deep = parse_json(nest(JSON_MAX_DEPTH + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");

  // Objects count the same: 128 arrays inside one object is one too many.
  const auto mixed = parse_json("{\"a\":" + nest(JSON_MAX_DEPTH) + "}");
  ASSERT_FALSE(mixed.has_value());
  // The object uses one level and its opening `{"a":` takes five bytes, so the 128th bracket, at
  // column 5 + 128 = 133, is the one too many.
  EXPECT_EQ(mixed.error(), "recursion limit exceeded at line 1 column 133");

  // Depth is released when a container closes.
  EXPECT_TRUE(parse_json("[" + nest(JSON_MAX_DEPTH - 1) + "," + nest(JSON_MAX_DEPTH - 1) + "]").has_value());
}

TEST(JsonParse, DuplicateKeysFoundInLargeObjects) {
  // The text is left open after its last comma, so the same forty members can be finished with
  // either a new key or a repeated one.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const auto distinct = parse_json(text + "\"k40\":40}");
  ASSERT_TRUE(distinct.has_value()) << distinct.error();
  EXPECT_EQ(distinct->size(), 41u);
  EXPECT_EQ(distinct->begin().key(), "k0");

  // `k3` was first seen 37 members earlier, so comparing only neighbouring keys would miss it.
  const auto repeated = parse_json(text + "\"k3\":0}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().starts_with("duplicate key `k3` at line 1 column ")) << repeated.error();
}

// JSON has no spelling for NaN or infinity, so these values do not survive a round trip. The
// json_f32 entries check that building from a float leads to the same null.
TEST(JsonWrite, NonFiniteNumbersAreNull) {
  Json v = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        json_f32(std::numeric_limits<float>::quiet_NaN()),
                        json_f32(-std::numeric_limits<float>::infinity())});
  EXPECT_EQ(to_json_text(v), "[null,null,null,null,null]");
}

// Zero and magnitudes from 1e-6 up to but excluding 1e21 are written without an exponent,
// everything else with one. The table brackets both borders: 1e-6 against 9.99e-7, and
// 9.999999999999999e20 against 1e21. Whole numbers in the plain form get `.0`, so they read back
// as floating point, and negative zero keeps its sign.
TEST(JsonWrite, FloatsUseShortestForm) {
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {640.0, "640.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000.0"},
      {1e20, "100000000000000000000.0"},
      {-1e20, "-100000000000000000000.0"},
      {123456789012345678901.0, "123456789012345680000.0"},
      {9.999999999999999e20, "999999999999999900000.0"},
      {1e21, "1e21"},
      {1.5e21, "1.5e21"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {-1.25e-6, "-0.00000125"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(to_json_text(Json(value)), expected) << expected;
}

TEST(JsonWrite, FloatsRoundTripWithShortestDigits) {
  // The fixed seed makes a failure repeatable. Random bit patterns spread over the whole exponent
  // range, which random values from an interval would not.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(rng());
    // NaN and infinity would be written as null and could not be read back as a double.
    if (!std::isfinite(value)) continue;
    const std::string text = to_json_text(Json(value));
    const auto back = parse_json(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Comparing bits also tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(value)) << text;

    char buf[64];
    // Without a precision argument, to_chars yields the fewest digits that read back exactly,
    // making it an independent yardstick for length. It adds no terminating NUL, hence the string
    // built up to res.ptr.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string reference(buf, res.ptr);
    // Reduces both notations to their bare digits, dropping sign, point, exponent and outer zeros:
    // `1000.0` and `1e+03` both become `1`, `0.0015` and `1.5e-03` both become `15`.
    const auto significant = [](const std::string& s) {
      std::string digits;
      for (char c : s.substr(0, s.find_first_of("eE"))) {
        if (c >= '0' && c <= '9') digits += c;
      }
      // For zero nothing but zeros was collected; this erases them all, and the next line then
      // works on an empty string, because npos + 1 wraps to 0.
      digits.erase(0, digits.find_first_not_of('0'));
      digits.erase(digits.find_last_not_of('0') + 1);
      return digits;
    };
    ASSERT_EQ(significant(text), significant(reference)) << text << " vs " << reference;
  }
}

// Widening 0.1f to double and writing that would give 0.10000000149011612. The digits must be
// those that identify the float, while the stored value is still an ordinary floating-point
// number.
TEST(JsonWrite, F32WritesTheFloatsShortestForm) {
  const std::pair<float, std::string> cases[] = {
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216.0"},
      {0.3f, "0.3"},
      {-2.75f, "-2.75"},
      {1e10f, "10000000000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
  };
  for (const auto& [value, expected] : cases) {
    const Json j = json_f32(value);
    EXPECT_TRUE(j.is_number_float());
    EXPECT_EQ(to_json_text(j), expected) << expected;
  }
}

TEST(JsonWrite, InvalidUtf8InStringsAndKeysIsReplaced) {
  Json v = Json::object();
  // The literal is split because a hex escape takes in every hex digit that follows: `\xFFb` in
  // one piece would be read as a single escape.
  v["k\xC0"] =
      "a\xFF"
      "b\xE2\x82"
      "c\xED\xA0\x80"
      "d\xF0\x9F";
  v["ok"] = "\xC3\xA9\xF0\x9F\x98\x80";
  // The cut-off sequences E2 82 and F0 9F give one replacement each. ED A0 80 gives three, since
  // A0 may not follow ED and no byte joins another.
  EXPECT_EQ(to_json_text(v),
            "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "d\xEF\xBF\xBD\","
            "\"ok\":\"\xC3\xA9\xF0\x9F\x98\x80\"}");
}

TEST(JsonDescribe, NamesKindAndValue) {
  // Dereferences without a check, so it is only for texts known to parse. The value is returned by
  // copy and outlives the temporary result.
  const auto parsed = [](std::string_view text) { return *parse_json(text); };
  // Unlike the writer, a description never uses an exponent: 1e21 is spelled out in full. Strings
  // appear raw, with quotes and newlines unescaped, and containers give only their kind.
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {parsed("5"), "integer `5`"},
      {Json(-3), "integer `-3`"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {parsed("2.5"), "floating point `2.5`"},
      {parsed("640.0"), "floating point `640.0`"},
      {parsed("1e3"), "floating point `1000.0`"},
      {Json(1e21), "floating point `1000000000000000000000.0`"},
      {Json(1e-7), "floating point `0.0000001`"},
      {Json(-0.5), "floating point `-0.5`"},
      {json_f32(0.1f), "floating point `0.1`"},
      {Json("abc"), "string \"abc\""},
      {Json("a\"b\n"), "string \"a\"b\n\""},
      {Json::array({1}), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(describe_json_value(value), expected);
}

// For valid input `lossy` equals `bytes`, as the repair must not touch it.
struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(JsonUtf8, ValidationAndLossyReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts well but breaks off gets one replacement for all its bytes; a byte that
  // fits nowhere gets its own. In E1 80 E2 82 AC the first two bytes become one replacement, and
  // reading resumes at E2, so the euro sign survives.
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"a\x80"
       "b",
       false, "a" + r + "b"},                      // lone continuation byte
      {"\xC0\x80", false, r + r},                  // overlong NUL
      {"\xE0\x80\x80", false, r + r + r},          // overlong three-byte
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", false, r + r},                  // never a lead byte
      {"\xFF", false, r},
      {"\xF0\x9F\x98"
       "x",
       false, r + "x"},        // truncated: one replacement
      {"\xE2\x82", false, r},  // truncated at end
      {"\xE1\x80\xE2\x82\xAC", false, r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, which keeps a failure message readable.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace zl
