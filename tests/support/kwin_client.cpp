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
//   zl_kwin_client hand
//     A hand that stays, for a button held across moves: takes lines on
//     standard input, "press", "release" (the left button), "by DX DY"
//     (moves the pointer by so much, in steps, as a hand does), and answers
//     each with "done" once KWin has it.
//   zl_kwin_client output NAME SCALE X Y
//     Gives the monitor NAME ("Virtual-1") that scale and puts it at X, Y of
//     the workspace, through KWin's output management.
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
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fake-input-client-protocol.h"
#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace {

constexpr std::uint32_t BTN_LEFT = 0x110;

// An output as KWin's output management knows it, and its name once told.
struct OutputDevice {
  kde_output_device_v2* device = nullptr;
  std::string name;
};

struct Globals {
  org_kde_kwin_fake_input* input = nullptr;
  zkde_screencast_unstable_v1* screencast = nullptr;
  wl_output* output = nullptr;
  kde_output_management_v2* management = nullptr;
  std::vector<std::unique_ptr<OutputDevice>> devices;
};

// Of an output device's many events only its name matters here: the others
// are let go unread.
constexpr std::uint32_t OUTPUT_DEVICE_NAME = 14;
int on_output_device_event(const void* data, void*, std::uint32_t opcode, const wl_message*,
                           wl_argument* args) {
  if (opcode == OUTPUT_DEVICE_NAME && args[0].s != nullptr)
    static_cast<OutputDevice*>(const_cast<void*>(data))->name = args[0].s;
  return 0;
}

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
  else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0 && g->management == nullptr)
    g->management = static_cast<kde_output_management_v2*>(
        wl_registry_bind(registry, name, &kde_output_management_v2_interface, 1));
  else if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0 && version >= 2) {
    auto device = std::make_unique<OutputDevice>();
    device->device = static_cast<kde_output_device_v2*>(
        wl_registry_bind(registry, name, &kde_output_device_v2_interface, 2));
    wl_proxy_add_dispatcher(reinterpret_cast<wl_proxy*>(device->device), on_output_device_event, device.get(),
                            nullptr);
    g->devices.push_back(std::move(device));
  }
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
  std::fprintf(
      stderr,
      "usage: zl_kwin_client click X Y | move X Y | key CODE | cast | hand | output NAME SCALE X Y\n");
  return 2;
}

void on_applied(void* data, kde_output_configuration_v2*) { *static_cast<int*>(data) = 1; }
void on_refused(void* data, kde_output_configuration_v2*) { *static_cast<int*>(data) = -1; }

int configure_output(wl_display* display, Globals& g, const std::string& name, double scale, int x, int y) {
  // The devices tell their names on binding.
  wl_display_roundtrip(display);
  kde_output_device_v2* device = nullptr;
  for (const auto& d : g.devices)
    if (d->name == name) device = d->device;
  if (g.management == nullptr || device == nullptr) {
    std::fprintf(stderr, "zl_kwin_client: KWin manages no output %s\n", name.c_str());
    return 1;
  }
  int state = 0;
  static const kde_output_configuration_v2_listener listener{on_applied, on_refused};
  auto* config = kde_output_management_v2_create_configuration(g.management);
  kde_output_configuration_v2_add_listener(config, &listener, &state);
  kde_output_configuration_v2_scale(config, device, wl_fixed_from_double(scale));
  kde_output_configuration_v2_position(config, device, x, y);
  kde_output_configuration_v2_apply(config);
  while (state == 0 && wl_display_dispatch(display) >= 0) {
  }
  kde_output_configuration_v2_destroy(config);
  if (state != 1) std::fprintf(stderr, "zl_kwin_client: KWin refused the output's change\n");
  return state == 1 ? 0 : 1;
}

int hand(wl_display* display, Globals& g) {
  std::string line;
  while (std::getline(std::cin, line)) {
    double dx = 0, dy = 0;
    if (line == "press" || line == "release") {
      org_kde_kwin_fake_input_button(
          g.input, BTN_LEFT,
          line == "press" ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (std::sscanf(line.c_str(), "by %lf %lf", &dx, &dy) == 2) {
      constexpr int STEPS = 20;
      for (int i = 0; i < STEPS; ++i) {
        org_kde_kwin_fake_input_pointer_motion(g.input, wl_fixed_from_double(dx / STEPS),
                                               wl_fixed_from_double(dy / STEPS));
        hold(display, 20);
      }
    } else {
      std::fprintf(stderr, "zl_kwin_client: the hand does not know \"%s\"\n", line.c_str());
      continue;
    }
    if (wl_display_roundtrip(display) < 0) return 1;
    std::printf("done\n");
    std::fflush(stdout);
  }
  return 0;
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
  } else if (command == "output" && argc == 6) {
    rc = configure_output(display, g, argv[2], std::atof(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  } else if (command == "hand" && g.input != nullptr) {
    org_kde_kwin_fake_input_authenticate(g.input, "zl-tests", "a person's hand in the tests");
    // KWin drops what a new hand does in its first moments.
    wl_display_roundtrip(display);
    hold(display, 200);
    rc = hand(display, g);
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
