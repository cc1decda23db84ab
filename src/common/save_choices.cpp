/*
 * Keeps one process-wide set of path strings behind a mutex: remembering a dialog answer adds to
 * it, and the export check then looks the path up.
 */
#include "common/save_choices.h"

#include <mutex>
#include <set>

namespace zl {
namespace {

std::mutex& choices_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A handful per run; never destroyed, as detached threads may still ask.
std::set<std::string, std::less<>>& choices() {
  static auto* paths = new std::set<std::string, std::less<>>;
  return *paths;
}

}  // namespace

void remember_save_choice(std::string_view path) {
  if (!path.starts_with('/')) return;
  std::lock_guard<std::mutex> lock(choices_mutex());
  choices().emplace(path);
}

bool is_save_choice(std::string_view path) {
  std::lock_guard<std::mutex> lock(choices_mutex());
  // Compared byte for byte, without normalising: after "/a/b.png" is remembered, "/a/./b.png" is
  // still not found.
  return choices().find(path) != choices().end();
}

std::string export_path_not_chosen_text(std::string_view path) {
  return std::string(EXPORT_PATH_NOT_CHOSEN_PREFIX) + std::string(path);
}

void forget_save_choices_for_test() {
  std::lock_guard<std::mutex> lock(choices_mutex());
  choices().clear();
}

}  // namespace zl
