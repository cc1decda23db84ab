// The media the application shows, told by their first bytes rather than by
// their names: PNG, JPEG, GIF and MP4.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zl {

// Enough leading bytes for every signature below.
inline constexpr std::size_t MEDIA_SIGNATURE_BYTES = 12;

// The bytes begin as a file of that kind: png (89 50 4E 47), jpg or jpeg
// (FF D8 FF), gif ("GIF87a" or "GIF89a"), mp4 ("ftyp" at offset 4). False for
// any other kind.
bool media_signature_matches(std::string_view bytes, std::string_view kind);

// "png", "jpg", "gif" or "mp4": the first kind, in that order, whose
// signature the bytes carry.
std::optional<std::string_view> media_signature_kind(std::string_view bytes);

}  // namespace zl
