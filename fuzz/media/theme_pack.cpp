// Theme pack import: the pack body (magic, configuration length, the
// configuration, the media) read directly, then the whole import of a ".qz"
// file holding it, scrambled as packs are (or, by the first byte, the input
// itself as the file, for the container checks). An imported pack leaves
// exactly one user theme file, which is removed again.
#include <cstdlib>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "media/tft_theme_pack.h"
#include "media/theme_asset_crypto.h"
#include "system/install_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    zl::set_install_dir_override(zl::fuzz::scratch_dir());
    return true;
  }();
  (void)ready;
  zl::fuzz::Input in(data, size);
  const bool raw_file = (in.u8() & 0x80) != 0;
  const std::string_view body = in.rest();

  auto pack = zl::parse_theme_pack_body(body);
  if (pack) {
    if (!zl::validate_theme_pack_meta(pack->meta) || pack->media.empty()) std::abort();
    if (!pack->meta.widgets.is_array() || pack->meta.widgets.size() > zl::THEME_PACK_MAX_WIDGETS)
      std::abort();
  }
  // A scrambled body the reader refused is refused by the import at the
  // same step: only the raw files and good packs are worth a file.
  if (!raw_file && !pack) return 0;

  const auto file =
      zl::fuzz::scratch_file("pack.qz", raw_file ? std::string(body) : zl::encode_scrambled_asset(body));
  auto entry = zl::tft_import_theme_pack(file.string());
  if (!entry) return 0;
  const auto stored = zl::user_themes_dir();
  if (!stored || !entry->contains("fileName") || !(*entry)["fileName"].is_string()) std::abort();
  const std::filesystem::path theme = *stored / (*entry)["fileName"].get<std::string>();
  if (!std::filesystem::remove(theme)) std::abort();
  return 0;
}
