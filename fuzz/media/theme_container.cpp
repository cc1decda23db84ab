// The scrambled theme container and the name helpers that read theme file
// names: a container gives its plain bytes or one of its two error texts,
// and plain bytes survive a scramble and unscramble.
#include <cstdlib>

#include "media/theme_asset_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto plain = zl::decode_scrambled_asset(bytes)) {
    if (!zl::has_scramble_magic(bytes) || plain->size() + zl::ASSET_SCRAMBLE_HEADER_LEN != bytes.size())
      std::abort();
    (void)zl::plain_output_name("user-1.qz", *plain);
  }
  auto round = zl::decode_scrambled_asset(zl::encode_scrambled_asset(bytes));
  if (!round || *round != bytes) std::abort();

  // The same bytes as a file name or path text.
  (void)zl::name_is_mp4(bytes);
  (void)zl::path_file_name(bytes);
  (void)zl::path_file_stem(bytes);
  (void)zl::path_extension(bytes);
  (void)zl::plain_output_name(bytes, bytes);
  (void)zl::is_builtin_cache_path(std::filesystem::path(std::string(bytes)));
  return 0;
}
