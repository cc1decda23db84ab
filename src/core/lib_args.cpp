/*
 * Turns the JSON arguments of one command call into typed values, or into an error text that names
 * the key and the command. A public method looks its key up through find, checks the JSON type,
 * and hands numbers and structures to the local helpers. Those helpers answer bare reasons, which
 * reject then frames once at the top. Two side lists of the call supply what the parsed JSON no
 * longer shows: repeated object members and the spelling of integers beyond 64 bits, both found by
 * JSON pointer. Decoding stops at the first error, and the invocation is only read, so arguments
 * may be asked for in any order.
 */
#include "core/lib_args.h"

#include <limits>

#include <fmt/format.h>

namespace zl {
namespace {

// A reason without the "invalid args" frame, so records can nest them.
using Reason = std::expected<void, std::string>;

// How the page wrote the integer at pointer, when it went beyond 64 bits.
const std::string* wide_literal(const std::vector<WideInteger>& wide, const std::string& pointer) {
  // Searches from the back, so the latest record wins if a pointer was recorded twice. The answer
  // points into the list and lives only as long as it.
  for (auto it = wide.rbegin(); it != wide.rend(); ++it)
    if (it->pointer == pointer) return &it->literal;
  return nullptr;
}

// pointer() names where v stands; it is only asked for when v may be an
// integer written beyond 64 bits.
template <class Int, class Pointer>
std::expected<Int, std::string> integer(const Json& v, std::string_view expected,
                                        const std::vector<WideInteger>& wide, Pointer&& pointer) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values,
  // and reading one above the int64 range as signed would change it. For a u8, 300 exceeds 255 and
  // is an invalid value, not an invalid type.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(invalid_value_reason(v, expected));
    return static_cast<Int>(n);
  }
  // The lower bound is compared as signed and the upper one as unsigned, and only for positive n,
  // since a negative number cast to uint64 would look huge. For a u32, -1 is below the minimum 0
  // and is refused.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
      return std::unexpected(invalid_value_reason(v, expected));
    return static_cast<Int>(n);
  }
  // An integer too wide for 64 bits arrives as a float. If its literal was recorded, the message
  // quotes the digits as written and calls it an invalid value; an ordinary float such as 1.5
  // falls through to the type error.
  if (v.is_number_float() && !wide.empty())
    if (const std::string* literal = wide_literal(wide, pointer()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *literal, expected));
  return std::unexpected(invalid_type_reason(v, expected));
}

// Integers are accepted too. The value is rounded to the nearest float, so 16777217 becomes
// 16777216.
std::expected<float, std::string> f32(const Json& v) {
  if (v.is_number()) return static_cast<float>(v.get<double>());
  return std::unexpected(invalid_type_reason(v, "f32"));
}

// Packs a JSON array of numbers from 0 to 255 into a string used as a byte buffer; it may hold
// zero bytes. An empty array gives an empty string, and the first bad element ends the decoding.
std::expected<std::string, std::string> byte_list(const Json& v, const std::vector<WideInteger>& wide,
                                                  const std::string& pointer) {
  if (!v.is_array()) return std::unexpected(invalid_type_reason(v, "a sequence"));
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto b = integer<std::uint8_t>(v[i], "u8", wide, [&] { return pointer + "/" + std::to_string(i); });
    if (!b) return std::unexpected(b.error());
    out.push_back(static_cast<char>(*b));
  }
  return out;
}

// A parsed object holds a repeated member just once, so repeats can only be seen in this list.
// With pointer "/crop" and field "scale" the entry looked for is "/crop/scale".
bool has_duplicate(const std::vector<std::string>& dups, const std::string& pointer, std::string_view field) {
  const std::string want = pointer + "/" + std::string(field);
  for (const auto& d : dups)
    if (d == want) return true;
  return false;
}

// The first repeated member of an object at pointer, if any.
std::optional<std::string> first_duplicate(const std::vector<std::string>& dups, const std::string& pointer,
                                           const Json& object) {
  // Goes through every member of the object, so a repeated member that no decoder reads is
  // reported as well.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (has_duplicate(dups, pointer, it.key())) return it.key();
  return std::nullopt;
}

// Accepts an object with named members or an array in the order scale, offsetX, offsetY. Either
// may be partial: fields not given keep the defaults of the struct, and unknown object members are
// ignored.
std::expected<ThemeCropViewportDto, std::string> decode_crop(const Json& v, const std::vector<std::string>& dups,
                                                             const std::string& pointer) {
  ThemeCropViewportDto crop;
  if (v.is_object()) {
    if (auto dup = first_duplicate(dups, pointer, v)) return std::unexpected(fmt::format("duplicate field `{}`", *dup));
    for (auto [name, field] : {std::pair{"scale", &crop.scale}, {"offsetX", &crop.offsetX}, {"offsetY", &crop.offsetY}}) {
      auto it = v.find(name);
      if (it == v.end()) continue;
      auto n = f32(*it);
      if (!n) return std::unexpected(n.error());
      *field = *n;
    }
    return crop;
  }
  if (v.is_array()) {
    float* fields[] = {&crop.scale, &crop.offsetX, &crop.offsetY};
    for (size_t i = 0; i < v.size(); ++i) {
      // The length is checked on reaching the fourth element, so a wrong type among the first
      // three is reported before the excess length.
      if (i >= 3) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      auto n = f32(v[i]);
      if (!n) return std::unexpected(n.error());
      *fields[i] = *n;
    }
    return crop;
  }
  return std::unexpected(invalid_type_reason(v, "struct ThemeCropViewportDto"));
}

// pixels_apart: the pixels come in the call's binary argument, so a patch
// has only its four numbers.
std::expected<WidgetPatchDto, std::string> decode_patch(const Json& v, const std::vector<std::string>& dups,
                                                        const std::vector<WideInteger>& wide,
                                                        const std::string& pointer, bool pixels_apart) {
  WidgetPatchDto p;
  const char* names[] = {"x", "y", "width", "height", "rgba"};
  const int count = pixels_apart ? 4 : 5;
  // member: the field's key in the object form, its index in the array form.
  auto field = [&](int index, const Json& value, const std::string& member) -> Reason {
    // Builds the pointer only when asked, which spares the string for ordinary integers. The width
    // of the first patch is "/patches/0/width" in object form and "/patches/0/2" in array form
    // when the key is "patches".
    auto at = [&] { return pointer + "/" + member; };
    // Moves a decoded value into its field or passes the reason on, so each case of the switch
    // stays one line whatever its type.
    auto store = [](auto& out, auto decoded) -> Reason {
      if (!decoded) return std::unexpected(decoded.error());
      out = std::move(*decoded);
      return {};
    };
    switch (index) {
      case 0:
        return store(p.x, integer<std::int32_t>(value, "i32", wide, at));
      case 1:
        return store(p.y, integer<std::int32_t>(value, "i32", wide, at));
      case 2:
        return store(p.width, integer<std::uint32_t>(value, "u32", wide, at));
      case 3:
        return store(p.height, integer<std::uint32_t>(value, "u32", wide, at));
      default:
        return store(p.rgba, byte_list(value, wide, at()));
    }
  };
  if (v.is_object()) {
    if (auto dup = first_duplicate(dups, pointer, v)) return std::unexpected(fmt::format("duplicate field `{}`", *dup));
    bool seen[5] = {};
    // Members in the order given, then the first missing one.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Must come before the name loop, which stops at count and would otherwise pass over the
      // member as unknown.
      if (pixels_apart && it.key() == names[4])
        return std::unexpected("`rgba` given twice: in the patch and as the binary argument");
      for (int i = 0; i < count; ++i) {
        if (it.key() != names[i]) continue;
        if (auto r = field(i, it.value(), names[i]); !r) return std::unexpected(r.error());
        seen[i] = true;
      }
    }
    // Runs after all given members were decoded, so a bad value is reported before a missing
    // field. Unlike a crop, a patch has no optional fields.
    for (int i = 0; i < count; ++i)
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
    return p;
  }
  if (v.is_array()) {
    // The array form has no names to tell fields apart, so the length must match exactly: 4 with
    // the pixels apart, 5 otherwise.
    if (v.size() != static_cast<size_t>(count))
      return std::unexpected(
          fmt::format("invalid length {}, expected struct WidgetPatchDto with {} elements", v.size(), count));
    for (int i = 0; i < count; ++i)
      if (auto r = field(i, v[static_cast<size_t>(i)], std::to_string(i)); !r)
        return std::unexpected(r.error());
    return p;
  }
  return std::unexpected(invalid_type_reason(v, "struct WidgetPatchDto"));
}

}  // namespace

std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string text_too_long_reason(std::size_t length, std::size_t max_bytes, std::string_view what) {
  return fmt::format("invalid length {}, expected {} of at most {} bytes", length, what, max_bytes);
}

// Adds the frame with key and command. Helpers must pass bare reasons here, or the frame would
// appear twice.
std::string ArgDecoder::reject(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer answered leads into the invocation's arguments or to a static null, so callers must
// not keep it beyond the invocation. A missing optional key looks the same as an explicit null. A
// required key that is present but null is still found, and the type check of the caller decides.
Result<const Json*> ArgDecoder::find(std::string_view key, bool required) const {
  static const Json null_value = nullptr;
  // A raw payload has no keys at all, so even an optional argument fails here instead of counting
  // as absent.
  if (inv_.raw_body)
    return fail(reject(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command_, key)));
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(std::string(key));
    if (it != inv_.args.end()) return &*it;
  }
  if (required) return fail(reject(key, fmt::format("command {} missing required key {}", command_, key)));
  return &null_value;
}

// Declares var as a reference to the value found, or returns the error from the enclosing method.
// It also declares a second name, so it can be used once per scope for the same var.
#define ZL_FIND(var, key, required)  \
  auto var##_found = find(key, required); \
  if (!var##_found) return fail(var##_found.error()); \
  const Json& var = **var##_found

Result<std::string> ArgDecoder::text(std::string_view key) const {
  ZL_FIND(v, key, true);
  if (!v.is_string()) return fail(reject(key, invalid_type_reason(v, "a string")));
  return v.get<std::string>();
}

// Null or a missing key gives an empty optional; an empty string is a value and is kept.
Result<std::optional<std::string>> ArgDecoder::opt_text(std::string_view key) const {
  ZL_FIND(v, key, false);
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(reject(key, invalid_type_reason(v, "a string")));
  return std::optional<std::string>(v.get<std::string>());
}

// The limit counts bytes, not characters, and a text of exactly max_bytes passes.
Result<std::string> ArgDecoder::text(std::string_view key, std::size_t max_bytes) const {
  auto v = text(key);
  if (v && v->size() > max_bytes)
    return fail(reject(key, text_too_long_reason(v->size(), max_bytes, "a string")));
  return v;
}

Result<std::string> ArgDecoder::path(std::string_view key) const {
  auto v = text(key);
  // A C string ends at the first NUL, so a path holding one would be cut short when given to the
  // system; it is refused instead.
  if (v && v->find('\0') != std::string::npos) return fail(reject(key, PATH_NUL_REASON));
  // The longest path accepted has PATH_MAX_BYTES - 1 bytes, which is the figure the message gives.
  if (v && v->size() >= PATH_MAX_BYTES)
    return fail(reject(key, text_too_long_reason(v->size(), PATH_MAX_BYTES - 1, "a path")));
  return v;
}

// Applies the same two checks as path, but only when a text was given; an absent path passes as an
// empty optional.
Result<std::optional<std::string>> ArgDecoder::opt_path(std::string_view key) const {
  auto v = opt_text(key);
  if (v && *v && (*v)->find('\0') != std::string::npos) return fail(reject(key, PATH_NUL_REASON));
  if (v && *v && (*v)->size() >= PATH_MAX_BYTES)
    return fail(reject(key, text_too_long_reason((*v)->size(), PATH_MAX_BYTES - 1, "a path")));
  return v;
}

Result<bool> ArgDecoder::flag(std::string_view key) const {
  ZL_FIND(v, key, true);
  if (!v.is_boolean()) return fail(reject(key, invalid_type_reason(v, "a boolean")));
  return v.get<bool>();
}

Result<std::optional<bool>> ArgDecoder::opt_flag(std::string_view key) const {
  ZL_FIND(v, key, false);
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return fail(reject(key, invalid_type_reason(v, "a boolean")));
  return std::optional<bool>(v.get<bool>());
}

// Declares v and n in the enclosing method and returns on failure. The word is only the type name
// shown in messages; Type sets the range.
#define ZL_INTEGER(Type, word, required)                                                       \
  ZL_FIND(v, key, required);                                                                   \
  auto n = integer<Type>(v, word, inv_.wide_integers, [&] { return "/" + std::string(key); }); \
  if (!n) return fail(reject(key, n.error()))

Result<std::uint8_t> ArgDecoder::u8(std::string_view key) const {
  ZL_INTEGER(std::uint8_t, "u8", true);
  return *n;
}

Result<std::uint32_t> ArgDecoder::u32(std::string_view key) const {
  ZL_INTEGER(std::uint32_t, "u32", true);
  return *n;
}

// Null is handled in a block of its own, because ZL_INTEGER declares v again and would refuse null
// as a wrong type. By the second lookup the value is known to be there.
Result<std::optional<std::uint32_t>> ArgDecoder::opt_u32(std::string_view key) const {
  {
    ZL_FIND(v, key, false);
    if (v.is_null()) return std::optional<std::uint32_t>();
  }
  ZL_INTEGER(std::uint32_t, "u32", false);
  return std::optional<std::uint32_t>(*n);
}

Result<std::optional<std::uint64_t>> ArgDecoder::opt_u64(std::string_view key) const {
  {
    ZL_FIND(v, key, false);
    if (v.is_null()) return std::optional<std::uint64_t>();
  }
  ZL_INTEGER(std::uint64_t, "u64", false);
  return std::optional<std::uint64_t>(*n);
}

Result<std::uint64_t> ArgDecoder::usize(std::string_view key) const {
  ZL_INTEGER(std::uint64_t, "usize", true);
  return *n;
}

Result<std::int32_t> ArgDecoder::i32(std::string_view key) const {
  ZL_INTEGER(std::int32_t, "i32", true);
  return *n;
}

// Takes the bytes from the call's binary argument when that was sent under this key, otherwise
// from a number list in the JSON. With a raw payload the first test fails and find reports the
// error.
Result<std::string> ArgDecoder::bytes(std::string_view key) const {
  if (!inv_.raw_body && !inv_.binary_key.empty() && inv_.binary_key == key) return inv_.bytes;
  ZL_FIND(v, key, true);
  auto b = byte_list(v, inv_.wide_integers, "/" + std::string(key));
  if (!b) return fail(reject(key, b.error()));
  return std::move(*b);
}

Result<std::vector<std::uint32_t>> ArgDecoder::counts(std::string_view key) const {
  ZL_FIND(v, key, true);
  if (!v.is_array()) return fail(reject(key, invalid_type_reason(v, "a sequence")));
  std::vector<std::uint32_t> out;
  out.reserve(v.size());
  const std::string pointer = "/" + std::string(key);
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto n = integer<std::uint32_t>(v[i], "a nonzero u32", inv_.wide_integers,
                                    [&] { return pointer + "/" + std::to_string(i); });
    // Zero passes the u32 range check, so it is turned into an error here: [1, 0] fails on its
    // second element. An empty list is accepted.
    if (n && *n == 0) n = std::unexpected(invalid_value_reason(v[i], "a nonzero u32"));
    if (!n) return fail(reject(key, n.error()));
    out.push_back(*n);
  }
  return out;
}

Result<ThemeCropViewportDto> ArgDecoder::crop(std::string_view key) const {
  ZL_FIND(v, key, true);
  auto c = decode_crop(v, inv_.duplicate_keys, "/" + std::string(key));
  if (!c) return fail(reject(key, c.error()));
  return *c;
}

// Null or a missing key gives no crop, while an empty object gives a crop with the default fields.
Result<std::optional<ThemeCropViewportDto>> ArgDecoder::opt_crop(std::string_view key) const {
  ZL_FIND(v, key, false);
  if (v.is_null()) return std::optional<ThemeCropViewportDto>();
  auto c = decode_crop(v, inv_.duplicate_keys, "/" + std::string(key));
  if (!c) return fail(reject(key, c.error()));
  return std::optional<ThemeCropViewportDto>(*c);
}

Result<std::vector<WidgetPatchDto>> ArgDecoder::patches(std::string_view key) const {
  ZL_FIND(v, key, true);
  if (!v.is_array()) return fail(reject(key, invalid_type_reason(v, "a sequence")));
  // The pixels of every patch may come together, in order, as the call's
  // binary argument `rgba` (four bytes a pixel), instead of a number list each.
  const bool pixels_apart = !inv_.raw_body && inv_.binary_key == "rgba";
  std::vector<WidgetPatchDto> out;
  out.reserve(v.size());
  // Start of the next patch's pixels in the binary argument; it never passes the end, because each
  // step is checked first.
  std::size_t offset = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    auto p = decode_patch(v[i], inv_.duplicate_keys, inv_.wide_integers,
                          "/" + std::string(key) + "/" + std::to_string(i), pixels_apart);
    if (!p) return fail(reject(key, p.error()));
    if (pixels_apart) {
      // Widened to 64 bits before multiplying, since the product of two u32 values always fits
      // there.
      const std::uint64_t pixels = std::uint64_t{p->width} * p->height;
      // Divides the remaining bytes instead of multiplying the pixels by four, which could
      // overflow. For patches of 2x1 and 1x1 pixels and 11 bytes, the first takes 8; the 3 left
      // hold no whole pixel, so the second is refused.
      if (pixels > (inv_.bytes.size() - offset) / 4)
        return fail(reject("rgba", fmt::format("{} bytes, too few for the patches' pixels", inv_.bytes.size())));
      const auto need = static_cast<std::size_t>(pixels * 4);
      p->rgba.assign(inv_.bytes, offset, need);
      offset += need;
    }
    out.push_back(std::move(*p));
  }
  // The patches must use up the buffer exactly. In the same example 12 bytes pass and 13 are
  // refused, as the extra byte belongs to no patch.
  if (pixels_apart && offset != inv_.bytes.size())
    return fail(reject("rgba", fmt::format("{} bytes, more than the patches' {} bytes of pixels", inv_.bytes.size(), offset)));
  return out;
}

// Hands out a copy of any JSON value unchecked, an explicit null included; only a missing key
// fails.
Result<Json> ArgDecoder::json(std::string_view key) const {
  ZL_FIND(v, key, true);
  return v;
}

Result<std::optional<Json>> ArgDecoder::opt_json(std::string_view key) const {
  ZL_FIND(v, key, false);
  if (v.is_null()) return std::optional<Json>();
  return std::optional<Json>(v);
}

}  // namespace zl
