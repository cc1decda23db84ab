// The few registry values the application touches, kept in one small JSON
// file in its config folder: {"<key path>": {"<value name>": "<data>"}}.
// Key paths and value names compare ignoring ASCII case, as the registry's
// do. Every change rewrites the file whole (".part", sync, rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zl {

inline constexpr const char* REGISTRY_STORE_FILE = "registry.json";
inline constexpr std::string_view RUN_KEY_PATH =
    R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)";

// roaming_app_data_dir() joined with REGISTRY_STORE_FILE.
Result<std::filesystem::path> registry_store_path();

// The value's data, or nothing when the file, key or value is absent.
Result<std::optional<std::string>> registry_read_value(std::string_view key, std::string_view name);
// Creates the file and the key when missing.
Status registry_write_value(std::string_view key, std::string_view name, std::string_view data);
// A missing file, key or value is no error; the file is left alone then.
Status registry_delete_value(std::string_view key, std::string_view name);

}  // namespace zl
