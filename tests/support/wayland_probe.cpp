// Windows of known behaviour for the tests in a Wayland session.
//
//   zl_wayland_probe colours [--left RRGGBB] [--right RRGGBB]
//                            [--flip RRGGBB:RRGGBB] [--flip-hz N]
//     A fullscreen window, its left half one colour and its right half
//     another. With --flip it swaps between the two pairs N times a second.
//     Lines on standard input "set RRGGBB RRGGBB" repaint it. Prints
//     "drawn <n> <left> <right>" after each paint reaches the compositor.
//
//   zl_wayland_probe launcher [--colour RRGGBB] [--fullscreen] -- PROGRAM ARGS...
//     A window of one colour that, when clicked, starts the program the way a
//     desktop menu does: through the display's launch context with startup
//     notification, which hands the program an activation token. Prints
//     "launched <token>" for each start.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The channels run from 0 to 1, as cairo takes them; hex keeps the text as given, for the printed
// lines.
struct Rgb {
  double r = 0, g = 0, b = 0;
  std::string hex;
};

// Needs exactly six characters and leaves `out` alone on failure, so defaults survive. Null counts
// as a failure, which lets main() pass a missing argument straight in. "ff8000" gives 1.0, about
// 0.502 and 0.
bool parse_hex(const char* text, Rgb& out) {
  if (text == nullptr || std::strlen(text) != 6) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  if (end == nullptr || *end != '\0') return false;
  out.r = ((v >> 16) & 0xff) / 255.0;
  out.g = ((v >> 8) & 0xff) / 255.0;
  out.b = (v & 0xff) / 255.0;
  out.hex = text;
  return true;
}

// Shared by all the callbacks through their data pointer. It lives on main()'s stack, which lasts
// as long as gtk_main() runs there.
struct Probe {
  GtkWidget* window = nullptr;
  Rgb left, right, flip_left, flip_right;
  bool flipped = false;
  bool has_flip = false;
  unsigned long painted = 0;
  // launcher
  std::vector<std::string> command;
  Rgb colour;
};

// Drawing and the "drawn" line both pick their colours through this pair, so they follow the same
// flipped state.
const Rgb& shown_left(const Probe& p) { return p.flipped ? p.flip_left : p.left; }
const Rgb& shown_right(const Probe& p) { return p.flipped ? p.flip_right : p.right; }

gboolean on_draw_colours(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  const Rgb& l = shown_left(*p);
  const Rgb& r = shown_right(*p);
  cairo_set_source_rgb(cr, l.r, l.g, l.b);
  cairo_rectangle(cr, 0, 0, w / 2, h);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, r.r, r.g, r.b);
  // The right half takes what the division left over: a width of 101 splits into 50 and 51, with
  // no unpainted column.
  cairo_rectangle(cr, w / 2, 0, w - w / 2, h);
  cairo_fill(cr);
  // TRUE stops GTK's own drawing from running after this one.
  return TRUE;
}

// Runs once the paint has been handed to the compositor.
void on_after_paint(GdkFrameClock*, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  std::printf("drawn %lu %s %s\n", ++p->painted, shown_left(*p).hex.c_str(), shown_right(*p).hex.c_str());
  // Standard output into a pipe is buffered in blocks, so without the flush a waiting test
  // wouldn't see the line in time.
  std::fflush(stdout);
}

gboolean on_flip(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->flipped = !p->flipped;
  // This only asks for a repaint; the line for the new colours is printed later, by
  // on_after_paint().
  gtk_widget_queue_draw(p->window);
  return G_SOURCE_CONTINUE;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  // A hangup can arrive together with unread input, so the watch is dropped here only when nothing
  // is left to read.
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0) return G_SOURCE_REMOVE;
  gchar* line = nullptr;
  gsize length = 0;
  // End of input or a read error removes the watch, but the window stays open.
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL ||
      line == nullptr)
    return G_SOURCE_REMOVE;
  // Room for the six characters that %6s allows, plus the terminator.
  char a[16] = {}, b[16] = {};
  if (std::sscanf(line, "set %6s %6s", a, b) == 2) {
    // Both colours are parsed into temporaries first, so a bad second one can't leave the window
    // half changed.
    Rgb l, r;
    if (parse_hex(a, l) && parse_hex(b, r)) {
      p->left = l;
      p->right = r;
      // Brings the new pair into view even if the flip pair was showing; a running flip timer goes
      // on from there.
      p->flipped = false;
      gtk_widget_queue_draw(p->window);
    }
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

gboolean on_draw_launcher(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  cairo_set_source_rgb(cr, p->colour.r, p->colour.g, p->colour.b);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return TRUE;
}

void on_launched(GAppLaunchContext*, GAppInfo*, GVariant* platform_data, gpointer) {
  const char* token = nullptr;
  // "&s" borrows the string from the variant, so it isn't freed here and must be used before the
  // handler returns. Without the key, token stays null and "-" is printed.
  if (platform_data != nullptr) g_variant_lookup(platform_data, "startup-notification-id", "&s", &token);
  std::printf("launched %s\n", token != nullptr ? token : "-");
  std::fflush(stdout);
}

gboolean on_click(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  // GDK sends extra event types for double and triple clicks; the type check skips those, and only
  // the left button starts the program.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
  std::string line;
  // The command line is split again by shell rules, so each argument is quoted on its own: "a b"
  // stays one argument.
  for (const std::string& arg : p->command) {
    gchar* quoted = g_shell_quote(arg.c_str());
    if (!line.empty()) line += ' ';
    line += quoted;
    g_free(quoted);
  }
  GError* error = nullptr;
  GAppInfo* info = g_app_info_create_from_commandline(
      line.c_str(), "zl-probe-launch", G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, &error);
  if (info == nullptr) {
    std::fprintf(stderr, "launcher: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return TRUE;
  }
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
  // The click's own time ties the start to a user action, which window managers look at when
  // deciding whether the new window may take the focus.
  gdk_app_launch_context_set_timestamp(context, event->time);
  // Connected before the launch, because the signal is emitted while the launch is under way.
  g_signal_connect(context, "launched", G_CALLBACK(on_launched), nullptr);
  if (!g_app_info_launch(info, nullptr, G_APP_LAUNCH_CONTEXT(context), &error)) {
    std::fprintf(stderr, "launcher: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  g_object_unref(context);
  g_object_unref(info);
  return TRUE;
}

int usage() {
  std::fputs(
      "usage: zl_wayland_probe colours [--left RRGGBB] [--right RRGGBB] [--flip RRGGBB:RRGGBB] "
      "[--flip-hz N]\n       zl_wayland_probe launcher [--colour RRGGBB] [--fullscreen] -- PROGRAM ARGS...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  Probe probe;
  parse_hex("ff0000", probe.left);
  parse_hex("00ff00", probe.right);
  parse_hex("ff00ff", probe.colour);
  double flip_hz = 0;
  bool fullscreen = false;
  int i = 2;
  for (; i < argc; ++i) {
    // Colour options parse within their conditions, so a missing or malformed value falls through
    // to usage(). Each option that takes a value steps i once more to skip it.
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--left" && parse_hex(next, probe.left)) {
      ++i;
    } else if (a == "--right" && parse_hex(next, probe.right)) {
      ++i;
    } else if (a == "--colour" && parse_hex(next, probe.colour)) {
      ++i;
    } else if (a == "--flip" && next != nullptr && std::strlen(next) == 13 && next[6] == ':') {
      // Thirteen characters with a colon at index 6 are two colours of six; they are copied apart
      // because parse_hex() wants each one terminated.
      const std::string pair = next;
      if (!parse_hex(pair.substr(0, 6).c_str(), probe.flip_left) ||
          !parse_hex(pair.substr(7).c_str(), probe.flip_right))
        return usage();
      probe.has_flip = true;
      ++i;
    } else if (a == "--flip-hz" && next != nullptr) {
      // Text that isn't a number gives 0, and the timer below then never starts.
      flip_hz = std::atof(next);
      ++i;
    } else if (a == "--fullscreen") {
      fullscreen = true;
    } else {
      return usage();
    }
  }
  // Whatever follows "--" is copied as it stands, before gtk_init() gets to change argv.
  for (; i < argc; ++i) probe.command.emplace_back(argv[i]);

  gtk_init(&argc, &argv);
  probe.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(probe.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (mode == "colours") {
    gtk_window_set_title(GTK_WINDOW(probe.window), "zl-probe-colours");
    // Keeps GTK from painting the theme's background, so the draw handler alone decides the
    // window's colours.
    gtk_widget_set_app_paintable(probe.window, TRUE);
    g_signal_connect(probe.window, "draw", G_CALLBACK(on_draw_colours), &probe);
    // Without a window manager (a bare X server) fullscreen does nothing:
    // the window covers the first monitor by itself.
    GdkRectangle area{0, 0, 640, 480};
    // With no monitor to ask, the 640 x 480 set above remains.
    if (GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0))
      gdk_monitor_get_geometry(monitor, &area);
    gtk_window_set_default_size(GTK_WINDOW(probe.window), area.width, area.height);
    gtk_window_move(GTK_WINDOW(probe.window), area.x, area.y);
    gtk_window_set_decorated(GTK_WINDOW(probe.window), FALSE);
    gtk_window_fullscreen(GTK_WINDOW(probe.window));
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &probe);
    // The interval is cut to whole milliseconds: 30 a second becomes 33 ms. Both --flip and a
    // positive --flip-hz are needed.
    if (probe.has_flip && flip_hz > 0) g_timeout_add(static_cast<guint>(1000.0 / flip_hz), on_flip, &probe);
  } else if (mode == "launcher") {
    if (probe.command.empty()) return usage();
    gtk_window_set_title(GTK_WINDOW(probe.window), "zl-probe-launcher");
    gtk_widget_set_app_paintable(probe.window, TRUE);
    // A plain window has to ask for button presses, or on_click() might never be called.
    gtk_widget_add_events(probe.window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(probe.window, "draw", G_CALLBACK(on_draw_launcher), &probe);
    g_signal_connect(probe.window, "button-press-event", G_CALLBACK(on_click), &probe);
    if (fullscreen)
      gtk_window_fullscreen(GTK_WINDOW(probe.window));
    else
      gtk_window_maximize(GTK_WINDOW(probe.window));
  } else {
    return usage();
  }
  gtk_widget_show_all(probe.window);
  // The frame clock exists only once the window is realized, so this has to come after
  // gtk_widget_show_all().
  GdkFrameClock* clock = gtk_widget_get_frame_clock(probe.window);
  if (clock != nullptr && mode == "colours")
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), &probe);
  gtk_main();
  return 0;
}
