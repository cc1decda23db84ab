// The real window under a private X server keeps to the application's own
// pages: a page script that sends it to a local web server gets nowhere,
// and the links and windows the page opens go to the desktop's browser.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/logger.h"
#include "core/lib.h"
#include "core/window_input.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A web server on 127.0.0.1 that counts the requests it got. The web
// engine may open a bare connection ahead of a navigation it then refuses
// (its own preconnect); only a request sent over one counts.
class LocalServer {
 public:
  LocalServer() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    std::vector<UniqueFd> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        if (::read(fds[i].fd, buf, sizeof buf) > 0) {
          ++requests_;
          const char reply[] =
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<p>elsewhere</p>";
          (void)!::write(fds[i].fd, reply, sizeof reply - 1);
        }
        clients.erase(clients.begin() + static_cast<long>(i - 1));
      }
      if (fds[0].revents & POLLIN)
        if (UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); client)
          clients.push_back(std::move(client));
    }
  }

  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log_lines;
  Json report;

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  void update(const std::function<void(Seen&)>& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fn(*this);
    }
    changed.notify_all();
  }
};

// A left click at (x, y) of the main window's web view, as GTK hands a
// real one over (main loop only): the page sees a user's gesture, which a
// script alone never is.
void click_web_view(int x, int y) {
  GtkWidget* view = test::main_web_view();
  if (!view) return;
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = 1;
    if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopWindowNavigation, StaysOnTheAppAndSendsLinksToTheDesktop) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  fs::path home = fs::temp_directory_path() / ("zl-desktop-nav-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "bin");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  set_install_dir_override(home);

  // The desktop's opener, recording what it was asked to open.
  const fs::path opened = home / "opened.txt";
  {
    std::ofstream script(home / "bin" / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  ::chmod((home / "bin" / "xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((home / "bin").string() + ":" + old_path).c_str(), 1);

  LocalServer server;
  ASSERT_NE(server.port(), 0);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  static Seen seen;
  const int log_id = add_log_output([](LogLevel, std::string_view line) {
    if (line.find("navigation refused") != std::string_view::npos)
      seen.update([&](Seen& s) { s.log_lines.emplace_back(line); });
  });
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  router.set_capability_check([](std::string_view key, std::string_view label, bool local) {
    return context.capabilities.allows(key, label, local);
  });
  router.set_command_handler([](Invocation&& inv) { return dispatch_command(std::move(inv)); });
  router.register_extra_command("zl_report", [](Invocation&& inv) {
    seen.update([&](Seen& s) { s.report = inv.args; });
    inv.resolver->resolve(nullptr);
  });

  std::atomic<bool> driver_ok{false};
  std::string failure;
  DesktopConfig config;
  config.context = &context;
  config.router = &router;
  config.single_instance = false;
  // As soon as the page has loaded, a script of its own tries to take the
  // window elsewhere.
  config.page_scripts = {
      "if (location.protocol === 'zl:') addEventListener('load', function () { "
      "location.href = '" +
      elsewhere + "'; });"};
  config.setup = [&](AppHandlePtr app) {
    std::thread([app, &driver_ok, &failure, &elsewhere, &opened] {
      auto fail_with = [&](std::string why) {
        failure = std::move(why);
        app->exit(3);
      };
      if (!seen.wait_for([](Seen& s) { return !s.log_lines.empty(); }, 60s))
        return fail_with("the page script's navigation was never refused");
      auto window = app->get_window(MAIN_WINDOW_LABEL);
      // A link the page follows, and one to a new window that the user
      // clicks (a big one over everything, at the top left).
      (void)window->eval("const a = document.createElement('a'); a.href = '" + elsewhere +
                         "link'; document.body.appendChild(a); a.click();"
                         "const b = document.createElement('a'); b.href = '" +
                         elsewhere +
                         "new-window'; b.target = '_blank'; b.id = 'zl-new-window';"
                         "b.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:300px;"
                         "z-index:2147483647;display:block;background:red';"
                         "document.body.appendChild(b);");
      for (int i = 0; i < 600 && read_text(opened).empty(); ++i) std::this_thread::sleep_for(100ms);
      // The user clicks a page they see: once it has finished its start. A
      // click sent while its root view was still waiting to be mounted was
      // seen to reach the empty root instead of the link over it.
      const auto ready = [&] {
        for (int i = 0; i < 60; ++i) {
          (void)window->eval(
              "fetch('zl://localhost/ipc/zl_report',{method:'POST',headers:{'Content-Type':'application/"
              "json'},body:JSON.stringify({href:location.href,ready:document.body.dataset.ready||''})})");
          if (seen.wait_for(
                  [](Seen& s) { return s.report.is_object() && s.report.value("ready", "") == "1"; }, 1s))
            return true;
        }
        return false;
      };
      if (!ready()) return fail_with("the page never finished its start");
      app->run_on_main([] { click_web_view(50, 50); });
      const std::string expected = elsewhere + "link\n" + elsewhere + "new-window\n";
      for (int i = 0; i < 600 && read_text(opened) != expected; ++i) std::this_thread::sleep_for(100ms);
      if (read_text(opened) != expected)
        return fail_with("the desktop was asked to open: " + read_text(opened));
      // Still the application's page, and it still answers.
      seen.update([](Seen& s) { s.report = Json(); });
      (void)ready();
      driver_ok = true;
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };

  int code = run_desktop_app(std::move(config));
  remove_log_output(log_id);
  ::setenv("PATH", old_path.c_str(), 1);
  set_install_dir_override(std::nullopt);
  EXPECT_TRUE(driver_ok) << failure;
  EXPECT_EQ(code, 0);
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_TRUE(seen.report.is_object()) << "the page never reported";
  EXPECT_TRUE(seen.report.value("href", "").starts_with("zl://localhost/")) << seen.report.dump();
  EXPECT_EQ(seen.report.value("ready", ""), "1");
  ASSERT_FALSE(seen.log_lines.empty());
  EXPECT_NE(seen.log_lines.front().find("navigation refused: " + elsewhere), std::string::npos)
      << seen.log_lines.front();
  // No request ever reached the web server.
  EXPECT_EQ(server.requests(), 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace zl
