/*
 * Tells a media kind from leading bytes alone: media_signature_kind tries its names in turn on
 * media_signature_matches and returns the first that fits, so JPEG data is reported as "jpg".
 */
#include "common/media_signature.h"

#include <cstdint>

namespace zl {

bool media_signature_matches(std::string_view b, std::string_view kind) {
  // Read as unsigned: where char is signed, byte 0x89 would be negative and never equal 0x89.
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (kind == "png") return b.size() >= 4 && u(0) == 0x89 && u(1) == 0x50 && u(2) == 0x4E && u(3) == 0x47;
  if (kind == "jpg" || kind == "jpeg") return b.size() >= 3 && u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF;
  if (kind == "gif") return b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"));
  if (kind == "mp4") return b.size() >= 12 && b.substr(4, 4) == "ftyp";
  return false;
}

std::optional<std::string_view> media_signature_kind(std::string_view bytes) {
  for (std::string_view kind : {"png", "jpg", "gif", "mp4"})
    if (media_signature_matches(bytes, kind)) return kind;
  return std::nullopt;
}

}  // namespace zl
