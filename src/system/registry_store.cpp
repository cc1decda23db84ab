/*
 * Keeps small text values in one JSON file by loading it whole, editing the tree in memory and
 * writing it back. Reads, writes and deletes share one path: resolve the file, take the
 * process-wide lock, load and check the store, then look up key and value ignoring case. The lock
 * is held from load to save, so two threads cannot overwrite each other's change.
 */
#include "system/registry_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "system/system_tools.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr const char* DAMAGED_TEXT = "registry store is damaged: not an object of keys holding text values";

// One read-change-write at a time in this process.
std::mutex& store_mutex() {
  // Left alive so that a call made while statics are torn down at exit still finds a valid mutex.
  static auto* mutex = new std::mutex;  // never destroyed
  return *mutex;
}

// The file's keys; an absent file is an empty store.
Result<Json> load_store(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Other errors, such as a denied permission, must fail: taken as an empty store, the next
    // write would replace the existing keys.
    if (errno == ENOENT) return Json::object();
    return fail(last_os_error_text());
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(bytes.error());
  auto json = parse_json(*bytes);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail(DAMAGED_TEXT);
  // The shape is checked here so that callers can search a key and read its values as strings
  // without type tests. One number, as in {"K":{"n":1}}, refuses the whole store, and a write then
  // leaves the file untouched.
  for (const auto& [key, values] : json->items()) {
    if (!values.is_object()) return fail(DAMAGED_TEXT);
    for (const auto& [name, data] : values.items()) {
      if (!data.is_string()) return fail(DAMAGED_TEXT);
    }
  }
  return std::move(*json);
}

Status save_store(const fs::path& path, const Json& store) {
  // The first write may come before the config folder exists; a folder already there is no error.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  return atomic_write_file(path, to_json_text(store));
}

// The member whose name equals `name` ignoring ASCII case.
Json::iterator find_member(Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ascii_iequals(it.key(), name)) return it;
  }
  return object.end();
}

}  // namespace

Result<fs::path> registry_store_path() {
  auto dir = roaming_app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / REGISTRY_STORE_FILE;
}

Result<std::optional<std::string>> registry_read_value(std::string_view key, std::string_view name) {
  auto path = registry_store_path();
  if (!path) return fail(path.error());
  std::lock_guard<std::mutex> lock(store_mutex());
  auto store = load_store(*path);
  if (!store) return fail(store.error());
  auto k = find_member(*store, key);
  if (k == store->end()) return std::optional<std::string>();
  auto v = find_member(*k, name);
  if (v == k->end()) return std::optional<std::string>();
  return std::optional<std::string>(v->get<std::string>());
}

Status registry_write_value(std::string_view key, std::string_view name, std::string_view data) {
  auto path = registry_store_path();
  if (!path) return fail(path.error());
  std::lock_guard<std::mutex> lock(store_mutex());
  auto store = load_store(*path);
  if (!store) return fail(store.error());
  auto k = find_member(*store, key);
  if (k == store->end()) {
    (*store)[std::string(key)] = Json::object();
    // k was the end iterator, so the new key is searched again to get one that points at it.
    k = find_member(*store, key);
  }
  auto v = find_member(*k, name);
  if (v == k->end()) {
    (*k)[std::string(name)] = std::string(data);
  } else {
    *v = std::string(data);
  }
  return save_store(*path, *store);
}

Status registry_delete_value(std::string_view key, std::string_view name) {
  auto path = registry_store_path();
  if (!path) return fail(path.error());
  std::lock_guard<std::mutex> lock(store_mutex());
  auto store = load_store(*path);
  if (!store) return fail(store.error());
  auto k = find_member(*store, key);
  if (k == store->end()) return {};
  auto v = find_member(*k, name);
  if (v == k->end()) return {};
  // A key that loses its last value stays as an empty object, which load_store accepts.
  k->erase(v);
  return save_store(*path, *store);
}

}  // namespace zl
