// A small Wayland client of the tests in a KWin session: a person's hand
// through KWin's fake input, and a plain screen cast of the monitor.
//
//   zl_kwin_client click X Y
//     Moves the pointer to X, Y of the workspace and clicks the left button.
//   zl_kwin_client move X Y
//     Moves the pointer to X, Y of the workspace.
//   zl_kwin_client key CODE
//     Presses and releases a key (a Linux input code: 42 is left Shift).
//   zl_kwin_client cast
//     Asks KWin to cast the first monitor to PipeWire, prints "node <id>"
//     once the stream is made and keeps it until standard input closes.
//
// KWin grants both only to clients it trusts, or to any client when
// KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 is set for it (the tests' session).
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake-input-client-protocol.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace {

constexpr std::uint32_t BTN_LEFT = 0x110;

struct Globals {
  org_kde_kwin_fake_input* input = nullptr;
  zkde_screencast_unstable_v1* screencast = nullptr;
  wl_output* output = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && g->input == nullptr)
    g->input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4));
  else if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) == 0 &&
           g->screencast == nullptr)
    g->screencast = static_cast<zkde_screencast_unstable_v1*>(
        wl_registry_bind(registry, name, &zkde_screencast_unstable_v1_interface, 1));
  else if (std::strcmp(interface, wl_output_interface.name) == 0 && g->output == nullptr)
    g->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

struct Cast {
  std::uint32_t node = 0;
  bool created = false, ended = false;
};

void on_closed(void* data, zkde_screencast_stream_unstable_v1*) { static_cast<Cast*>(data)->ended = true; }
void on_created(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
  auto* c = static_cast<Cast*>(data);
  c->node = node;
  c->created = true;
}
void on_failed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
  std::fprintf(stderr, "zl_kwin_client: the cast failed: %s\n", error);
  static_cast<Cast*>(data)->ended = true;
}

// Keeps the connection answering for a while.
void hold(wl_display* display, int ms) {
  pollfd p{wl_display_get_fd(display), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (::poll(&p, 1, static_cast<int>(left)) > 0 && wl_display_dispatch(display) < 0) return;
  }
}

int usage() {
  std::fprintf(stderr, "usage: zl_kwin_client click X Y | move X Y | key CODE | cast\n");
  return 2;
}

// Runs the display until the stream is made, ends, or standard input closes.
int cast(wl_display* display, Globals& g) {
  if (g.screencast == nullptr || g.output == nullptr) {
    std::fprintf(stderr, "zl_kwin_client: KWin offers no screen cast\n");
    return 1;
  }
  Cast c;
  static const zkde_screencast_stream_unstable_v1_listener listener{on_closed, on_created, on_failed};
  auto* stream = zkde_screencast_unstable_v1_stream_output(g.screencast, g.output,
                                                           ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_HIDDEN);
  zkde_screencast_stream_unstable_v1_add_listener(stream, &listener, &c);
  bool announced = false;
  while (!c.ended) {
    if (c.created && !announced) {
      std::printf("node %u\n", c.node);
      std::fflush(stdout);
      announced = true;
    }
    wl_display_flush(display);
    pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) break;
    if (p[1].revents != 0) {
      char buf[64];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    if (p[0].revents != 0 && wl_display_dispatch(display) < 0) break;
  }
  zkde_screencast_stream_unstable_v1_close(stream);
  wl_display_roundtrip(display);
  return c.created ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "zl_kwin_client: no Wayland display\n");
    return 1;
  }
  Globals g;
  static const wl_registry_listener registry_listener{on_global, on_global_remove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &g);
  wl_display_roundtrip(display);
  int rc = 0;
  if (command == "cast") {
    rc = cast(display, g);
  } else if (((command == "click" || command == "move") && argc == 4) || (command == "key" && argc == 3)) {
    if (g.input == nullptr) {
      std::fprintf(stderr, "zl_kwin_client: KWin offers no fake input\n");
      wl_display_disconnect(display);
      return 1;
    }
    org_kde_kwin_fake_input_authenticate(g.input, "zl-tests", "a person's hand in the tests");
    if (command == "move") {
      org_kde_kwin_fake_input_pointer_motion_absolute(g.input, wl_fixed_from_double(std::atof(argv[2])),
                                                      wl_fixed_from_double(std::atof(argv[3])));
    } else if (command == "click") {
      org_kde_kwin_fake_input_pointer_motion_absolute(g.input, wl_fixed_from_double(std::atof(argv[2])),
                                                      wl_fixed_from_double(std::atof(argv[3])));
      wl_display_roundtrip(display);
      // A hand rests a moment where it points before it presses, as the
      // page under it expects (hover first, then the press).
      hold(display, 100);
      org_kde_kwin_fake_input_button(g.input, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
      wl_display_roundtrip(display);
      hold(display, 50);
      org_kde_kwin_fake_input_button(g.input, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
      const auto code = static_cast<std::uint32_t>(std::atoi(argv[2]));
      org_kde_kwin_fake_input_keyboard_key(g.input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
      wl_display_roundtrip(display);
      org_kde_kwin_fake_input_keyboard_key(g.input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    rc = wl_display_roundtrip(display) < 0 ? 1 : 0;
  } else {
    rc = usage();
  }
  wl_display_disconnect(display);
  return rc;
}
