// Where a bench finds what the build put beside it and the sources it was
// built from: the nearest folder above the program holding a path.
#pragma once

#include <filesystem>
#include <optional>

namespace zl::bench {

inline std::optional<std::filesystem::path> find_upwards(std::filesystem::path from,
                                                         const std::filesystem::path& relative) {
  for (; !from.empty(); from = from.parent_path()) {
    if (std::filesystem::exists(from / relative)) return from / relative;
    if (from == from.parent_path()) break;
  }
  return std::nullopt;
}

// `relative` in the nearest folder above this program that holds it.
inline std::optional<std::filesystem::path> above_program(const std::filesystem::path& relative) {
  return find_upwards(std::filesystem::read_symlink("/proc/self/exe").parent_path(), relative);
}

}  // namespace zl::bench
