// An application handle and windows for tests: every call is recorded.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/app.h"

namespace zl::test {

// Records every call on it, as "label.call", in order.
class FakeWindow : public WindowHandle {
 public:
  // The list is shared with the FakeApp that made the window, so calls on several windows and the
  // app's own look-ups land in one sequence and a test can check their order across windows.
  FakeWindow(std::string label, std::shared_ptr<std::vector<std::string>> calls)
      : label_(std::move(label)), calls_(std::move(calls)) {}
  std::string label() const override { return label_; }
  Status show() override { return note("show"); }
  Status hide() override { return note("hide"); }
  Status minimize() override { return note("minimize"); }
  Status unminimize() override { return note("unminimize"); }
  Status set_focus() override { return note("set_focus"); }
  // The argument is left out of the entry: true and false both leave "label.set_focusable".
  Status set_focusable(bool) override { return note("set_focusable"); }
  Status set_always_on_top(bool) override { return note("set_always_on_top"); }
  std::optional<DesktopKind> desktop_decides_on_top() const override { return on_top_by_desktop; }
  Status start_dragging() override { return note("start_dragging"); }
  // The state queries give fixed answers and leave no entry; hide() does not make is_visible()
  // return false.
  Result<bool> is_visible() override { return true; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_focused() override { return true; }
  Status reload() override { return note("reload"); }
  Status eval(std::string) override { return note("eval"); }
  Status terminate_web_process() override { return note("terminate_web_process"); }
  // The callback is dropped without being run, so a caller that waits for the page to answer gets
  // no answer.
  Status probe_page(std::function<void()>) override { return note("probe_page"); }

  std::optional<DesktopKind> on_top_by_desktop;

 private:
  // A window labelled "main" turns show() into "main.show". The append takes no lock, so calls
  // must not come from two threads at once.
  Status note(const char* what) {
    calls_->push_back(label_ + "." + what);
    return {};
  }
  std::string label_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

class FakeApp : public AppHandle {
 public:
  explicit FakeApp(std::optional<std::filesystem::path> resource = std::nullopt)
      : resource_(std::move(resource)) {}

  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  // The transparent comparator std::less<> lets get_window() search by string_view without
  // building a string.
  std::map<std::string, std::shared_ptr<WindowHandle>, std::less<>> windows;
  std::vector<int> exits;

  // A second window under the same label replaces the first in the map; whoever still holds the
  // first keeps it alive.
  void add_window(const std::string& label) { windows[label] = std::make_shared<FakeWindow>(label, calls); }

  // Events sent, as (name, payload).
  std::vector<std::pair<std::string, Json>> events() {
    // Returns a copy made under the lock, so a test can walk it while other threads emit.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  Status emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  std::shared_ptr<WindowHandle> get_window(std::string_view label) override {
    // Recorded before the search, so a look-up of an unknown label leaves an entry too and then
    // returns null.
    calls->push_back("get_window " + std::string(label));
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  // Only notes the code and returns, so the caller's code after exit() does run here.
  void exit(int code) override { exits.push_back(code); }
  // Runs fn at once on the calling thread, before returning; a caller holding a non-recursive lock
  // that fn also takes would deadlock.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> resource_dir() override { return resource_; }
  std::string name() const override { return "ZEPHYRLINE"; }
  std::string version() const override { return "1.30.24"; }

 private:
  std::optional<std::filesystem::path> resource_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace zl::test
