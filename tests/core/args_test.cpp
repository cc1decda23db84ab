// Argument decoding: every kind, its rejection texts, and the first failure
// winning, through the same invocation building the page's calls go through.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/lib_args.h"

namespace zl {
namespace {

// Feeds hand-written request bodies to the argument decoder and compares the outcome, either
// acceptance or the exact rejection text, with what the row expects. JSON bodies are turned into
// invocations by one helper with a fixed content type; tests of raw payloads build theirs
// directly, passing the other arguments as a JSON string and naming the key the raw bytes stand
// for. A decoder is then made over that invocation and asked for one key by kind. The tests share
// no state, so rows can be added in any order. Because texts are compared whole, rewording a
// rejection in the decoder means changing the rows here too.
Invocation call(std::string command, std::string body) {
  auto inv = make_invocation(std::move(command), std::move(body), "application/json", "", "");
  EXPECT_TRUE(inv.has_value()) << inv.error();
  return std::move(*inv);
}

// Reduces a decoding result of whatever type to one comparable string, so kinds with different
// value types fit in one table. A success becomes "<ok>" and its value is dropped: the rows using
// this prove that an argument is accepted, not what it decodes to.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

// Pins the line between "invalid type" and "invalid value" for numbers. An integer outside the
// range is a bad value: 256 for u8, or 4294967296 for u32, whose largest value is 4294967295.
// Anything written with a fraction or exponent is a bad type even when it is whole, so 640.0 and
// 1e3 are refused as floating point. Optional kinds forgive null but not a wrong value: opt_u32
// takes null, while opt_u64 still refuses -1. The json kind takes null as a value yet refuses an
// absent key.
TEST(ArgDecoding, ScalarKindsTable) {
  struct Case {
    // The whole JSON body of the call. Keys match by exact case, so a body holding `K` counts as
    // missing `k`, and so does a top-level array. When a key is repeated the later value decides:
    // 18446744073709551616 followed by 1.5 is refused for the 1.5. An oversized integer under `j`
    // must likewise leave the report about `k` untouched.
    const char* body;
    // Picks the decoder method under test. Each row wraps its call in a lambda because the methods
    // return different result types, and error_of turns them all into a string.
    std::function<std::string(const ArgDecoder&)> decode;
    const char* expected;  // "<ok>" or the rejection
  } cases[] = {
      // text
      {R"({"k":"a b"})", [](const ArgDecoder& d) { return error_of(d.text("k")); }, "<ok>"},
      {R"({})", [](const ArgDecoder& d) { return error_of(d.text("k")); },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"({"k":null})", [](const ArgDecoder& d) { return error_of(d.text("k")); },
       "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {R"({"k":5})", [](const ArgDecoder& d) { return error_of(d.text("k")); },
       "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"K":"x"})", [](const ArgDecoder& d) { return error_of(d.text("k")); },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"([1,2])", [](const ArgDecoder& d) { return error_of(d.text("k")); },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      // flag
      {R"({"k":"true"})", [](const ArgDecoder& d) { return error_of(d.flag("k")); },
       "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {R"({"k":null})", [](const ArgDecoder& d) { return error_of(d.opt_flag("k")); }, "<ok>"},
      // integers
      {R"({"k":"640"})", [](const ArgDecoder& d) { return error_of(d.u32("k")); },
       "invalid args `k` for command `cmd`: invalid type: string \"640\", expected u32"},
      {R"({"k":640.0})", [](const ArgDecoder& d) { return error_of(d.u32("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `640.0`, expected u32"},
      {R"({"k":1e3})", [](const ArgDecoder& d) { return error_of(d.opt_u32("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `1000.0`, expected u32"},
      {R"({"k":-1})", [](const ArgDecoder& d) { return error_of(d.opt_u64("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {R"({"k":4294967296})", [](const ArgDecoder& d) { return error_of(d.u32("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {R"({"k":256})", [](const ArgDecoder& d) { return error_of(d.u8("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `256`, expected u8"},
      {R"({"k":-1})", [](const ArgDecoder& d) { return error_of(d.i32("k")); }, "<ok>"},
      {R"({"k":2147483648})", [](const ArgDecoder& d) { return error_of(d.i32("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `2147483648`, expected i32"},
      {R"({"k":-1})", [](const ArgDecoder& d) { return error_of(d.usize("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected usize"},
      // beyond 64 bits: still integers out of range; fractions and exponents stay types
      {R"({"k":18446744073709551615})", [](const ArgDecoder& d) { return error_of(d.opt_u64("k")); }, "<ok>"},
      {R"({"k":18446744073709551616})", [](const ArgDecoder& d) { return error_of(d.opt_u64("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"k":-9223372036854775809})", [](const ArgDecoder& d) { return error_of(d.i32("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `-9223372036854775809`, expected i32"},
      {R"({"k":-9223372036854775809})", [](const ArgDecoder& d) { return error_of(d.usize("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `-9223372036854775809`, expected usize"},
      {R"({"k":123456789012345678901234567890})", [](const ArgDecoder& d) { return error_of(d.u8("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `123456789012345678901234567890`, "
       "expected u8"},
      {R"({"k":18446744073709551616.0})", [](const ArgDecoder& d) { return error_of(d.opt_u64("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `18446744073709552000.0`, expected "
       "u64"},
      {R"({"k":1.8446744073709552e19})", [](const ArgDecoder& d) { return error_of(d.opt_u64("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `18446744073709552000.0`, expected "
       "u64"},
      {R"({"k":18446744073709551616,"k":1.5})", [](const ArgDecoder& d) { return error_of(d.opt_u64("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {R"({"j":18446744073709551616,"k":2.5})", [](const ArgDecoder& d) { return error_of(d.u32("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `2.5`, expected u32"},
      {R"({"k":true})", [](const ArgDecoder& d) { return error_of(d.usize("k")); },
       "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected usize"},
      {R"({"k":null})", [](const ArgDecoder& d) { return error_of(d.u32("k")); },
       "invalid args `k` for command `cmd`: invalid type: null, expected u32"},
      {R"({"k":null})", [](const ArgDecoder& d) { return error_of(d.opt_u32("k")); }, "<ok>"},
      // byte list
      {R"({"k":[0,255]})", [](const ArgDecoder& d) { return error_of(d.bytes("k")); }, "<ok>"},
      {R"({"k":"abc"})", [](const ArgDecoder& d) { return error_of(d.bytes("k")); },
       "invalid args `k` for command `cmd`: invalid type: string \"abc\", expected a sequence"},
      {R"({"k":[1,256]})", [](const ArgDecoder& d) { return error_of(d.bytes("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `256`, expected u8"},
      {R"({"k":[1.5]})", [](const ArgDecoder& d) { return error_of(d.bytes("k")); },
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u8"},
      {R"({"k":[1,18446744073709551616]})", [](const ArgDecoder& d) { return error_of(d.bytes("k")); },
       "invalid args `k` for command `cmd`: invalid value: integer `18446744073709551616`, expected u8"},
      {R"({"k":null})", [](const ArgDecoder& d) { return error_of(d.bytes("k")); },
       "invalid args `k` for command `cmd`: invalid type: null, expected a sequence"},
      // JSON values
      {R"({"k":null})", [](const ArgDecoder& d) { return error_of(d.json("k")); }, "<ok>"},
      {R"({})", [](const ArgDecoder& d) { return error_of(d.json("k")); },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
  };
  // Every row runs under the command name `cmd`, which is why that name is fixed inside the
  // expected texts. The body is streamed on failure because the rows have no other label.
  for (const auto& c : cases) {
    Invocation inv = call("cmd", c.body);
    EXPECT_EQ(c.decode(ArgDecoder(inv)), c.expected) << c.body;
  }
}

TEST(ArgDecoding, BytesPayloadRejectsEveryKeyedKind) {
  // The length is given explicitly so that the payload is exactly these two raw bytes. The last
  // two arguments are empty: no JSON arguments travel beside the payload, and no key is named for
  // it, so there is nothing a keyed lookup could find.
  auto inv = make_invocation("tft_read_theme_asset_bytes", std::string("\x01\x02", 2),
                             "application/octet-stream", "", "");
  ASSERT_TRUE(inv.has_value());
  ArgDecoder d(*inv);
  // This differs from the missing-key text on purpose: with an unnamed raw payload there are no
  // keys at all, and the message has to tell the caller that the payload form is wrong, not that
  // one key was forgotten.
  const std::string reason =
      "command tft_read_theme_asset_bytes expected a value for key fileName but the IPC call used a bytes "
      "payload";
  EXPECT_EQ(d.text("fileName").error(),
            "invalid args `fileName` for command `tft_read_theme_asset_bytes`: " + reason);
  EXPECT_FALSE(d.opt_flag("fileName").has_value());  // optional kinds too
}

TEST(ArgDecoding, BinaryArgumentStandsForAByteList) {
  // RGB565 takes two bytes per pixel, so 614,400 bytes hold 307,200 pixels. Sending them raw
  // avoids spelling each byte as a JSON number.
  std::string frame(614'400, '\x7f');
  // The fourth argument is percent-encoded JSON and reads {"serialNumber":"A1"} once decoded. The
  // fifth names the key that the raw body answers to, here `rgb565`.
  auto inv = make_invocation("tft_set_viewport_rgb565", frame, "application/octet-stream",
                             "%7B%22serialNumber%22%3A%22A1%22%7D", "rgb565");
  ASSERT_TRUE(inv.has_value()) << inv.error();
  ArgDecoder d(*inv);
  EXPECT_EQ(*d.text("serialNumber"), "A1");
  EXPECT_EQ(d.bytes("rgb565")->size(), 614'400u);
  // The raw body belongs to its named key alone. Asking for bytes under another key gives the
  // ordinary missing-key text, not the payload and not the bytes-payload rejection.
  EXPECT_EQ(
      d.bytes("other").error(),
      "invalid args `other` for command `tft_set_viewport_rgb565`: command tft_set_viewport_rgb565 missing "
      "required key other");
}

// A crop may come as an object or as an array in the order scale, offsetX, offsetY. Whatever is
// left out becomes 0, so [1.5] decodes to 1.5,0,0, and unknown object keys are ignored. A fourth
// array element is refused. A repeated field inside the object is refused as well, unlike a
// repeated top-level key, where the later value is used.
TEST(ArgDecoding, CropForms) {
  struct Case {
    const char* body;
    const char* expected;  // "<ok> s,x,y" or the reason after the frame
  } cases[] = {
      {R"({"c":{}})", "<ok> 0,0,0"},
      {R"({"c":{"scale":1.5,"offsetX":-2,"extra":"x"}})", "<ok> 1.5,-2,0"},
      {R"({"c":[1.5]})", "<ok> 1.5,0,0"},
      {R"({"c":[1,2,3]})", "<ok> 1,2,3"},
      {R"({"c":[1,2,3,4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"c":{"scale":"1"}})", "invalid type: string \"1\", expected f32"},
      {R"({"c":["a"]})", "invalid type: string \"a\", expected f32"},
      {R"({"c":{"scale":1,"scale":2}})", "duplicate field `scale`"},
      {R"({"c":"big"})", "invalid type: string \"big\", expected struct ThemeCropViewportDto"},
      {R"({"c":null})", "invalid type: null, expected struct ThemeCropViewportDto"},
  };
  for (const auto& c : cases) {
    Invocation inv = call("tft_set_native_mp4_crop", c.body);
    // The decoded numbers are compared here, not just acceptance. Formatting with {} prints the
    // shortest form, so an offset of -2 appears as "-2" and an untouched field as "0".
    auto r = ArgDecoder(inv).crop("c");
    std::string got = r ? "<ok> " + fmt::format("{},{},{}", r->scale, r->offsetX, r->offsetY) : r.error();
    // Rows expecting success are compared as they stand; for the others the common frame with key
    // and command is put in front, so the table only holds the part that varies.
    std::string want =
        std::string(c.expected).starts_with("<ok>")
            ? c.expected
            : std::string("invalid args `c` for command `tft_set_native_mp4_crop`: ") + c.expected;
    EXPECT_EQ(got, want) << c.body;
  }
  // The same null that crop refuses is accepted by opt_crop. Two layers have to be told apart: the
  // outer result says that decoding succeeded, the inner optional says that no crop was given.
  Invocation null_crop = call("tft_switch_native_mp4", R"({"c":null})");
  auto optional = ArgDecoder(null_crop).opt_crop("c");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

// Patches follow stricter rules than crops: no field has a default. The object form reports the
// missing field by name, and the array form needs exactly five elements in the order x, y, width,
// height, rgba. Positions are signed, so x may be -3, while a width of -1 is refused as u32.
// Integers beyond 64 bits keep their exact digits in the message even inside nested lists, whereas
// 1e20 is reported as floating point.
TEST(ArgDecoding, WidgetPatches) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"p":[]})", "<ok> 0"},
      {R"({"p":[{"x":-3,"y":4,"width":1,"height":1,"rgba":[1,2,3,4],"extra":0}]})", "<ok> 1"},
      {R"({"p":[[0,0,1,1,[9,9,9,9]]]})", "<ok> 1"},
      {R"({"p":[{"x":0,"y":0,"width":1,"height":1}]})", "missing field `rgba`"},
      {R"({"p":[{"x":0,"x":1,"y":0,"width":1,"height":1,"rgba":[]}]})", "duplicate field `x`"},
      {R"({"p":[[0,0,1,1]]})", "invalid length 4, expected struct WidgetPatchDto with 5 elements"},
      {R"({"p":[{"x":0,"y":0,"width":-1,"height":1,"rgba":[]}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"p":[{"x":0,"y":0,"width":1,"height":1,"rgba":[300]}]})",
       "invalid value: integer `300`, expected u8"},
      {R"({"p":[{"x":-9223372036854775809,"y":0,"width":1,"height":1,"rgba":[]}]})",
       "invalid value: integer `-9223372036854775809`, expected i32"},
      {R"({"p":[[0,0,99999999999999999999,1,[]]]})",
       "invalid value: integer `99999999999999999999`, expected u32"},
      {R"({"p":[[0,0,1,1,[0,18446744073709551616]]]})",
       "invalid value: integer `18446744073709551616`, expected u8"},
      {R"({"p":[[0,0,1e20,1,[]]]})", "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"p":["x"]})", "invalid type: string \"x\", expected struct WidgetPatchDto"},
      {R"({"p":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    Invocation inv = call("tft_set_native_mp4_widget_patches", c.body);
    auto r = ArgDecoder(inv).patches("p");
    // Only the number of patches is compared on success; their fields and pixels are not looked at
    // here.
    std::string got = r ? "<ok> " + std::to_string(r->size()) : r.error();
    std::string want =
        std::string(c.expected).starts_with("<ok>")
            ? c.expected
            : std::string("invalid args `p` for command `tft_set_native_mp4_widget_patches`: ") + c.expected;
    EXPECT_EQ(got, want) << c.body;
  }
}

// The pixels of all patches may travel together as the binary argument `rgba`.
TEST(ArgDecoding, PatchPixelsAsTheBinaryArgument) {
  struct Case {
    // JSON arguments that travel beside the pixels. Patches leave out `rgba` here, so the array
    // form has four elements instead of five, and object and array forms may be mixed in one list.
    const char* args;
    // Pixels of all patches back to back, four bytes each, handed out in list order. In the first
    // row the 1x1 patch takes "abcd" and the 2x1 patch takes "EFGHIJKL". The total has to match
    // exactly, so both too few and left-over bytes are refused. The row with sides of 4294967295
    // guards the size calculation: in 32-bit arithmetic width * height * 4 would wrap to 4 and
    // wrongly match "abcd".
    std::string pixels;
    const char* expected;  // "<ok>" with the second patch's first byte, or the rejection
  } cases[] = {
      {R"({"p":[{"x":0,"y":0,"width":1,"height":1},[5,6,2,1]]})", "abcdEFGHIJKL", "<ok> E"},
      {R"({"p":[]})", "", "<ok>"},
      {R"({"p":[[0,0,1,2]]})", "abcd", "invalid args `rgba` for command `c`: 4 bytes, too few for the patches' pixels"},
      {R"({"p":[[0,0,1,1]]})", "abcdefgh",
       "invalid args `rgba` for command `c`: 8 bytes, more than the patches' 4 bytes of pixels"},
      {R"({"p":[[0,0,4294967295,4294967295]]})", "abcd",
       "invalid args `rgba` for command `c`: 4 bytes, too few for the patches' pixels"},
      {R"({"p":[{"x":0,"y":0,"width":1,"height":1,"rgba":[1,2,3,4]}]})", "abcd",
       "invalid args `p` for command `c`: `rgba` given twice: in the patch and as the binary argument"},
      {R"({"p":[[0,0,1,1,[1,2,3,4]]]})", "abcd",
       "invalid args `p` for command `c`: invalid length 5, expected struct WidgetPatchDto with 4 elements"},
  };
  for (const auto& c : cases) {
    auto inv = make_invocation("c", c.pixels, "application/octet-stream", c.args, "rgba");
    ASSERT_TRUE(inv.has_value()) << inv.error();
    auto r = ArgDecoder(*inv).patches("p");
    // With fewer than two patches there is no second slice to show, so the outcome is a bare
    // "<ok>". Otherwise the second patch's first byte is added, which reveals whether its slice
    // starts where the first one ended.
    std::string got = !r ? r.error() : r->size() < 2 ? "<ok>" : "<ok> " + r->at(1).rgba.substr(0, 1);
    EXPECT_EQ(got, c.expected) << c.args;
    // The first byte alone would not show a wrong slice length, so the two-patch row also compares
    // all eight bytes.
    if (r && r->size() == 2) {
      EXPECT_EQ(r->at(1).rgba, "EFGHIJKL");
    }
  }
}

}  // namespace
}  // namespace zl
