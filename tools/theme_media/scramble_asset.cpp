// Build-time tool: wraps a media file in the scrambled asset container with
// the same code and key as the application, so built-in clips made by the
// build are read back by every build of that key.
#include <cstdio>

#include "common/fs.h"
#include "media/theme_asset_crypto.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PLAIN_IN SCRAMBLED_OUT\n", argv[0]);
    return 2;
  }
  auto plain = zl::read_file_bytes(argv[1]);
  if (!plain) {
    std::fprintf(stderr, "%s: %s\n", argv[1], plain.error().c_str());
    return 1;
  }
  if (auto w = zl::atomic_write_file(argv[2], zl::encode_scrambled_asset(*plain)); !w) {
    std::fprintf(stderr, "%s: %s\n", argv[2], w.error().c_str());
    return 1;
  }
  return 0;
}
