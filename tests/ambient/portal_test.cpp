// The screen road of a Wayland session: the session-type choice, the
// portal's response codes and request paths, the kept restore token; then,
// in a private desktop session, GNOME's (headless mutter) and KDE Plasma's
// (headless KWin), each with PipeWire, the portal and the desktop's back
// end, the capture as the page uses it, with the dialog answered by a click.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/capture.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/spawn.h"
#include "fakes/log_capture.h"
#include "platform/portal/pipewire_stream.h"
#include "platform/portal/portal_screen_grabber.h"
#include "platform/portal/screencast_portal.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/kde_session.h"
#include "support/watched.h"
#include "system/install_paths.h"

namespace zl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(PortalRoad, WaylandSessionsAreToldApart) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland-0", nullptr, true},
      {nullptr, "wayland", true},
      {"", "wayland", true},
      {nullptr, "x11", false},
      {"", "x11", false},
      {nullptr, nullptr, false},
      {"", "", false},
      {nullptr, "Wayland", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.wayland_display ? c.wayland_display : "null") << " / "
                                    << (c.session_type ? c.session_type : "null"));
    EXPECT_EQ(portal::is_wayland_session(c.wayland_display, c.session_type), c.wayland);
  }
}

TEST(PortalRoad, ResponsesAndRequestPaths) {
  EXPECT_EQ(portal::response_from_code(0), portal::Response::Success);
  EXPECT_EQ(portal::response_from_code(1), portal::Response::Cancelled);
  EXPECT_EQ(portal::response_from_code(2), portal::Response::Other);
  EXPECT_EQ(portal::response_from_code(77), portal::Response::Other);
  EXPECT_EQ(portal::request_path(":1.42", "zl3_ab"), "/org/freedesktop/portal/desktop/request/1_42/zl3_ab");
}

TEST(PortalRoad, TheRestoreTokenFileKeepsOneWellFormedToken) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir);
  const fs::path file = *dir / fmt::format("token-{}", ::getpid());
  EXPECT_EQ(portal::read_restore_token(file), std::nullopt);

  ASSERT_TRUE(portal::write_restore_token(file, "2b5a3a0e-3a8c-4d7e-9d47-6a8a7d1f7c11"));
  EXPECT_EQ(portal::read_restore_token(file), "2b5a3a0e-3a8c-4d7e-9d47-6a8a7d1f7c11");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // What another hand left there is not sent to the portal.
  const std::map<std::string, std::optional<std::string>> contents = {
      {"", std::nullopt},          {"\n", std::nullopt},      {"abc\r\n", "abc"},
      {"two words", std::nullopt}, {"bad\x01", std::nullopt}, {std::string(2000, 'a'), std::nullopt},
  };
  for (const auto& [text, expected] : contents) {
    ASSERT_TRUE(atomic_write_file(file, text));
    EXPECT_EQ(portal::read_restore_token(file), expected) << text.size();
  }
  // An empty token forgets the kept one.
  ASSERT_TRUE(portal::write_restore_token(file, ""));
  EXPECT_FALSE(fs::exists(file));
  // A FIFO in its place is no token, and is not waited on.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(portal::read_restore_token(file), std::nullopt);
  fs::remove(file);
}

// ---- in a desktop session ----

constexpr Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, YELLOW{255, 255, 0};
constexpr std::uint32_t ROWS = 25, COLS = 25;

using test::eventually;

CaptureState state() {
  return *CAPTURE_STATE().with([](CaptureState& s) { return s; });
}

// Every cell wholly left of the middle is `left`, every cell wholly right of
// it `right` (1280 wide: cells 0-11 end by x 615, cells 13-24 start at 665).
bool halves_are(Rgb left, Rgb right) {
  auto snap = get_screen_colors_snapshot();
  if (!snap || snap->rows != ROWS || snap->cols != COLS || snap->colors.size() != ROWS * COLS) return false;
  for (std::uint32_t r = 0; r < ROWS; ++r) {
    for (std::uint32_t c = 0; c < COLS; ++c) {
      const Rgb cell = snap->colors[r * COLS + c];
      if (c <= 11 && cell != left) return false;
      if (c >= 13 && cell != right) return false;
    }
  }
  return true;
}

std::string hex(Rgb c) { return fmt::format("{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }

// The environment a test changes when it enters a session, put back after.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : NAMES)
      if (const char* v = std::getenv(name)) saved_[name] = v;
  }
  ~SavedEnvironment() {
    for (const char* name : NAMES) {
      if (auto it = saved_.find(name); it != saved_.end())
        ::setenv(name, it->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* NAMES[] = {"WAYLAND_DISPLAY",  "DBUS_SESSION_BUS_ADDRESS",
                                          "XDG_RUNTIME_DIR",  "XDG_CURRENT_DESKTOP",
                                          "XDG_SESSION_TYPE", "GDK_BACKEND",
                                          "DISPLAY",          "PIPEWIRE_RUNTIME_DIR",
                                          "PIPEWIRE_REMOTE"};
  std::map<std::string, std::string> saved_;
};

// Without an X server a Wayland session has no overlay: the command fails
// as on any screen without one, and the log says why once.
TEST(PortalRoad, TheOverlayWithoutAnXServerInAWaylandSessionSaysWhyOnce) {
  SavedEnvironment environment;
  CAPTURE_STATE().reset_for_test();
  ::setenv("WAYLAND_DISPLAY", "wayland-none", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::unsetenv("DISPLAY");
  test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(toggle_sampling_bounds_display(true).error(), "Failed to create overlay window");
    EXPECT_TRUE(state().overlay_visible);
    EXPECT_EQ(SAMPLING_OVERLAY_HWND(), 0u);
  }
  update_sampling_bounds_display();
  EXPECT_TRUE(toggle_sampling_bounds_display(false));
  const auto why = log.containing("无法显示采样范围叠加窗口");
  ASSERT_EQ(why.size(), 1u);
  EXPECT_THAT(why[0], HasSubstr("[WARN]"));
  CAPTURE_STATE().reset_for_test();
}

// A bus that takes the connection and never answers holds nothing: the
// request gives up within its time-out.
TEST(PortalRoad, ABusThatNeverAnswersTimesOut) {
  SavedEnvironment environment;
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir);
  const fs::path socket_path = *dir / fmt::format("mute-bus-{}", ::getpid());
  fs::remove(socket_path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);

  portal::SessionRequest request;
  request.call_timeout = 1s;
  auto session = portal::ScreenCastSession::open(request);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, portal::FailureKind::Unavailable);
  EXPECT_THAT(session.error().text, HasSubstr("无法连接会话总线"));
  fs::remove(socket_path);
}

class PortalSessionRoad : public ::testing::TestWithParam<test::Desktop> {
 protected:
  void SetUp() override {
    CAPTURE_STATE().reset_for_test();
    portal::forget_shared_session();
    portal::reset_persistence_refused();
    auto dir = private_temp_dir();
    ASSERT_TRUE(dir);
    data_dir_ = *dir / fmt::format("portal-road-{}-{}", ::getpid(), ++runs_);
    fs::create_directories(data_dir_);
    set_install_dir_override(data_dir_);
  }
  void TearDown() override {
    (void)stop_screen_capture_preview();
    EXPECT_TRUE(eventually([] { return !state().worker_alive; }));
    portal::forget_shared_session();
    probe_.reset();
    session_.reset();
    set_install_dir_override(std::nullopt);
    CAPTURE_STATE().reset_for_test();
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }

  void start_session(bool portal) {
    std::string why;
    test::SessionOptions options;
    options.portal = portal;
    session_ = test::DesktopSession::start(GetParam(), options, &why);
    ASSERT_TRUE(session_) << why;
    session_->enter();
  }

  // A fullscreen window, left half one colour, right half another; its
  // colours change by a line on its standard input.
  void show_halves(Rgb left, Rgb right) {
    SpawnOptions options;
    options.program = ZL_WAYLAND_PROBE;
    options.args = {"colours", "--left", hex(left), "--right", hex(right)};
    options.env = session_->env();
    options.pipe_stdin = true;
    options.capture_stdout = false;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    probe_ = std::make_unique<ChildProcess>(std::move(*child));
    ASSERT_TRUE(shows([&](const test::Picture& p) {
      return test::near_colour(p.at(100, 360), left) && test::near_colour(p.at(1180, 360), right);
    })) << "the probe window never showed";
  }
  void repaint(Rgb left, Rgb right) {
    ASSERT_TRUE(write_fd_all(probe_->stdin_fd(), fmt::format("set {} {}\n", hex(left), hex(right))));
  }
  // Whether a picture satisfying `pred` comes within the time.
  template <class Pred>
  bool shows(Pred pred, std::chrono::milliseconds timeout = 60s) {
    auto seen = session_->wait_picture(pred, timeout);
    return seen && pred(*seen);
  }
  bool share_dialog_in(const test::Picture& p) const { return session_->share_dialog_shown(p); }
  // Whether the desktop's cast sends frames. KWin 5.27's headless output
  // sends none to any consumer (docs/testing.md): there the road is checked
  // up to an open stream, which the worker marks by saying, again and
  // again, that it has no picture yet.
  bool casts_frames() const { return GetParam() != test::Desktop::Kde; }
  static std::size_t waiting_lines(test::LogCapture& log) {
    return log.containing("屏幕共享视频流还没有画面").size();
  }
  // The grid shows the two halves; where no frames come, a stream has
  // opened since `mark` (waiting_lines before the start).
  bool shows_now(Rgb left, Rgb right, test::LogCapture& log, std::size_t mark) {
    return casts_frames() ? halves_are(left, right) : waiting_lines(log) > mark;
  }
  bool reads(Rgb left, Rgb right, test::LogCapture& log, std::size_t mark,
             std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return shows_now(left, right, log, mark); }, limit);
  }
  bool dialog_shown() {
    auto p = session_->picture(2s);
    return p && share_dialog_in(*p);
  }
  // Answers the dialog as a person would (the monitor, then Share; or
  // Cancel). Mutter sends the monitor's picture only when something changed,
  // so a dialog closed earlier may still show in the newest one: `left`,
  // when given, is the colour the probe was repainted with since, which
  // tells a fresh picture.
  bool answer(bool share, const std::optional<fs::path>& shot = std::nullopt, std::optional<Rgb> left = {}) {
    using Button = test::DesktopSession::Button;
    return session_->answer_share_dialog(
        share ? Button::Share : Button::Cancel, 60s, shot,
        [&](const test::Picture& p) { return !left || test::near_colour(p.at(100, 360), *left); });
  }

  // The process of the portal's back end in the session.
  int backend_pid() {
    SpawnOptions who;
    who.program = "gdbus";
    who.search_path = true;
    who.env = session_->env();
    who.args = {"call",
                "--session",
                "--dest",
                "org.freedesktop.DBus",
                "--object-path",
                "/org/freedesktop/DBus",
                "--method",
                "org.freedesktop.DBus.GetConnectionUnixProcessID",
                session_->portal_backend_name()};
    who.timeout = 10s;
    auto out = run_process(who);
    int pid = 0;
    if (!out || !out->success() || std::sscanf(out->stdout_data.c_str(), "(uint32 %d,)", &pid) != 1) return 0;
    return pid;
  }

  SavedEnvironment environment_;
  std::unique_ptr<test::DesktopSession> session_;
  std::unique_ptr<ChildProcess> probe_;
  fs::path data_dir_;
  static inline int runs_ = 0;
};

TEST_P(PortalSessionRoad, SharedColoursFollowTheScreenAndARestartAsksNoMore) {
  start_session(true);
  show_halves(RED, GREEN);
  test::LogCapture log;
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  const fs::path shot = fs::path(::testing::TempDir()) / "share_dialog.png";
  ASSERT_TRUE(answer(true, shot));
  // A back end that fails to keep the permission (GNOME's 43 crashes in a
  // session without its shell) is asked once more without it: that second
  // question is answered too, and no other comes.
  int dialogs = 1;
  EXPECT_TRUE(eventually([&] {
    if (shows_now(RED, GREEN, log, 0)) return true;
    if (log.has("已改为不保留授权重新请求") && dialogs == 1 && dialog_shown()) {
      dialogs += answer(true, fs::path(::testing::TempDir()) / "share_dialog_again.png") ? 1 : 0;
    }
    return false;
  })) << Json(*get_screen_colors_snapshot()).dump();
  EXPECT_EQ(dialogs, log.has("已改为不保留授权重新请求") ? 2 : 1);
  if (casts_frames()) {
    const auto bounds = get_sampling_bounds();
    ASSERT_TRUE(bounds) << bounds.error();
    EXPECT_EQ(*bounds, (SamplingBounds{15, 205, 1250, 310, 15, 205}));

    // A change on the screen reaches the grid.
    repaint(BLUE, YELLOW);
    EXPECT_TRUE(eventually([] { return halves_are(BLUE, YELLOW); }));
  }

  // A stop keeps the portal session: the next start reads at once, no dialog.
  ASSERT_TRUE(stop_screen_capture_preview());
  ASSERT_TRUE(eventually([] { return !state().worker_alive; }));
  repaint(GREEN, RED);
  auto mark = waiting_lines(log);
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  EXPECT_TRUE(reads(GREEN, RED, log, mark));
  EXPECT_FALSE(dialog_shown());
  EXPECT_LE(log.containing("已改为不保留授权重新请求").size(), 1u);

  // A later run of the application (the portal session gone, the restore
  // token kept) is not asked again where the desktop keeps permissions.
  const auto token = portal::read_restore_token(data_dir_ / SCREENCAST_TOKEN_FILE);
  if (GetParam() == test::Desktop::Kde) {
    EXPECT_TRUE(token) << "KDE's portal keeps the choice";
  }
  ASSERT_TRUE(stop_screen_capture_preview());
  ASSERT_TRUE(eventually([] { return !state().worker_alive; }));
  portal::forget_shared_session();
  repaint(RED, BLUE);
  mark = waiting_lines(log);
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  if (token && !portal::persistence_refused()) {
    EXPECT_TRUE(reads(RED, BLUE, log, mark, 20s));
    EXPECT_FALSE(dialog_shown());
  } else {
    ASSERT_TRUE(answer(true));
    EXPECT_TRUE(reads(RED, BLUE, log, mark));
  }
}

TEST_P(PortalSessionRoad, CancelEndsTheCaptureAndAsksNoMore) {
  start_session(true);
  show_halves(RED, GREEN);
  test::LogCapture log;
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(answer(false));
  ASSERT_TRUE(eventually([] { return !state().worker_alive; }));
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[true,false,null]");
  EXPECT_EQ(log.containing("用户拒绝了屏幕共享").size(), 1u);
  EXPECT_THAT(log.containing("[WARN]"), Contains(HasSubstr("用户拒绝了屏幕共享")));
  // Nothing asks again by itself: for ten seconds the worker stays ended
  // and fresh pictures (the probe repainted each time) show no dialog.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const Rgb left = i % 2 == 0 ? BLUE : RED;
    repaint(left, GREEN);
    auto fresh = session_->wait_picture(
        [&](const test::Picture& p) { return test::near_colour(p.at(100, 360), left); }, 10s);
    ASSERT_TRUE(fresh && test::near_colour(fresh->at(100, 360), left));
    EXPECT_FALSE(share_dialog_in(*fresh)) << i;
    EXPECT_FALSE(state().worker_alive);
  }
  EXPECT_EQ(log.containing("启动屏幕捕获后台线程").size(), 1u);
  EXPECT_EQ(log.containing("用户拒绝了屏幕共享").size(), 1u);
  EXPECT_FALSE(log.has("GDI"));
  EXPECT_FALSE(get_sampling_bounds());
}

TEST_P(PortalSessionRoad, AStopWhileTheDialogIsOpenEndsTheWorkerAndTheNextStartAsksAgain) {
  start_session(true);
  show_halves(RED, GREEN);
  test::LogCapture log;
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(shows([&](const test::Picture& p) { return share_dialog_in(p); }));
  ASSERT_TRUE(stop_screen_capture_preview());
  ASSERT_TRUE(eventually([] { return !state().worker_alive; }));
  EXPECT_THAT(log.containing("[INFO]"), Contains(HasSubstr("等待用户确认屏幕共享时捕获已停止")));
  // The question the stop closed leaves the screen (KDE's dialog does so a
  // while later on a busy machine): a dialog still there then is not the
  // next start's, and answering it would answer nobody.
  ASSERT_TRUE(shows([&](const test::Picture& p) { return !share_dialog_in(p); }))
      << "the stopped question's dialog stayed on the screen";

  repaint(BLUE, YELLOW);
  const auto mark = waiting_lines(log);
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(answer(true, fs::path(::testing::TempDir()) / "share_dialog_after_stop.png", BLUE));
  EXPECT_TRUE(reads(BLUE, YELLOW, log, mark));
}

// The desktop's back end dies while the person is asked to share with
// persistence (GNOME's 43 has crashed so): the question is asked once more
// without it, and not with it again in this run.
TEST_P(PortalSessionRoad, ABackEndThatFailsWithPersistenceIsAskedOnceMoreWithout) {
  // KDE's back end, ended while its dialog is open, is started again by the
  // bus only some seconds later, and on a busy machine the portal refuses
  // the question asked again without persistence before it is back: the
  // case stands for GNOME's back end, which crashed so.
  if (GetParam() == test::Desktop::Kde)
    GTEST_SKIP() << "KDE's back end comes back too late for the question asked again at once";
  start_session(true);
  show_halves(RED, GREEN);
  test::LogCapture log;
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(shows([&](const test::Picture& p) { return share_dialog_in(p); }));
  const int pid = backend_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);

  EXPECT_TRUE(eventually([&] { return log.has("已改为不保留授权重新请求"); }));
  EXPECT_TRUE(portal::persistence_refused());
  repaint(BLUE, YELLOW);
  const auto mark = waiting_lines(log);
  ASSERT_TRUE(answer(true, fs::path(::testing::TempDir()) / "share_dialog_without_persistence.png", BLUE));
  EXPECT_TRUE(reads(BLUE, YELLOW, log, mark));
  EXPECT_FALSE(fs::exists(data_dir_ / SCREENCAST_TOKEN_FILE));
  EXPECT_EQ(log.containing("已改为不保留授权重新请求").size(), 1u);
}

// Sharing that ends from the desktop's side (here its back end goes away,
// and the compositor ends the cast with it): one line, the worker ends, and the next
// start asks again.
TEST_P(PortalSessionRoad, ASharingEndedByTheDesktopEndsTheCaptureAndTheNextStartAsks) {
  start_session(true);
  show_halves(RED, GREEN);
  test::LogCapture log;
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(reads(RED, GREEN, log, 0));
  // Without a kept permission the next start must ask.
  ASSERT_TRUE(portal::write_restore_token(data_dir_ / SCREENCAST_TOKEN_FILE, ""));
  const int pid = backend_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([] { return !state().worker_alive; }));
  EXPECT_EQ(log.containing("屏幕共享已结束").size(), 1u);
  EXPECT_THAT(log.containing("[WARN]"), Contains(HasSubstr("屏幕共享已结束")));
  EXPECT_FALSE(log.has("GDI"));
  // KDE's back end, ended here, is started again by the bus only some
  // seconds later: the next start there is not asked of it.
  if (GetParam() == test::Desktop::Kde) return;

  repaint(BLUE, YELLOW);
  const auto mark = waiting_lines(log);
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(answer(true, std::nullopt, BLUE));
  EXPECT_TRUE(reads(BLUE, YELLOW, log, mark));
}

TEST_P(PortalSessionRoad, WithoutAPortalOneErrorLineSaysWhatIsNeeded) {
  start_session(false);
  test::LogCapture log;
  ASSERT_TRUE(start_screen_capture_full(ROWS, COLS, 60));
  ASSERT_TRUE(eventually([] { return !state().worker_alive; }));
  const auto errors = log.containing("[ERROR]");
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_THAT(errors[0], HasSubstr("xdg-desktop-portal"));
  EXPECT_THAT(errors[0], HasSubstr("pipewire"));
  EXPECT_FALSE(log.has("GDI"));
  EXPECT_EQ(get_sampling_bounds().error(), "Screen dimensions not available");
}

INSTANTIATE_TEST_SUITE_P(Gnome, PortalSessionRoad, ::testing::Values(test::Desktop::Gnome));
INSTANTIATE_TEST_SUITE_P(Kde, PortalSessionRoad, ::testing::Values(test::Desktop::Kde));

// Whether a compositor's cast sends frames is the compositor's affair; ours
// is that our reader gets them whenever a plain consumer does. Each reads a
// stream of its own of one producer, in one session: first a GStreamer test
// picture, which surely sends, then KWin's cast of the monitor while the
// screen changes.
class CastConsumers : public PortalSessionRoad {
 protected:
  // GStreamer's plain PipeWire consumer: one buffer, then it ends ("Got
  // EOS"). With -v it prints the caps each pad agreed on: the sink's caps
  // say it connected and negotiated. pipewiresrc takes the node's id as
  // its path (a caps filter is needed: with none it offers no format and
  // the link is dropped).
  test::Watched plain_consumer(std::uint32_t node) {
    auto child = ChildProcess::start(
        in_session("gst-launch-1.0", {"-v", "pipewiresrc", fmt::format("path={}", node), "num-buffers=1", "!",
                                      "video/x-raw", "!", "fakesink"}));
    EXPECT_TRUE(child) << child.error();
    return test::Watched{child ? std::move(*child) : ChildProcess{}, {}};
  }
  static constexpr const char* PLAIN_CONNECTED = "GstFakeSink:fakesink0.GstPad:sink: caps = video/x-raw";
  static constexpr const char* PLAIN_GOT_A_BUFFER = "Got EOS from element";

  // Our reader, on the session's PipeWire.
  std::unique_ptr<portal::PipeWireStream> our_reader(std::uint32_t node) {
    auto fd = portal::open_remote_socket((session_->runtime_dir() / "pipewire-0").string());
    EXPECT_TRUE(fd) << fd.error();
    if (!fd) return nullptr;
    auto stream = portal::PipeWireStream::connect(*fd, node, "zl-test-reader");
    EXPECT_TRUE(stream) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }
  // Whether our reader's newest frame shows `colour` at x, y.
  static bool reads_colour(portal::PipeWireStream& ours, std::uint32_t x, std::uint32_t y, Rgb colour) {
    test::Picture frame;
    portal::FrameSize size;
    if (ours.take(frame.bgra, size) != portal::PipeWireStream::Take::New) return false;
    frame.width = size.width;
    frame.height = size.height;
    return test::near_colour(frame.at(x, y), colour);
  }

  // A test picture of one colour on a PipeWire node of its own, by name.
  ChildProcess picture_producer(const std::string& name, Rgb colour) {
    auto child = ChildProcess::start(in_session(
        "gst-launch-1.0",
        {"videotestsrc", "is-live=true", "pattern=solid-color",
         fmt::format("foreground-color=0xff{}", hex(colour)), "!",
         "video/x-raw,format=BGRx,width=320,height=240,framerate=10/1", "!", "pipewiresink", "mode=provide",
         fmt::format("stream-properties=props,media.class=Stream/Output/Video,node.name={}", name)}));
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : ChildProcess{};
  }
  // The id of the node of that name, once PipeWire lists it.
  std::optional<std::uint32_t> node_named(const std::string& name) {
    std::optional<std::uint32_t> id;
    eventually(
        [&] {
          SpawnOptions dump = in_session("pw-dump", {});
          dump.timeout = 10s;
          auto out = run_process(dump);
          auto objects = out && out->success() ? parse_json(out->stdout_data) : Result<Json>(Json());
          if (!objects || !objects->is_array()) return false;
          for (const Json& o : *objects)
            if (o.value("type", "") == "PipeWire:Interface:Node" && o.contains("info") &&
                o["info"].contains("props") && o["info"]["props"].value("node.name", "") == name &&
                o.value("id", -1) >= 0)
              id = o["id"].get<std::uint32_t>();
          return id.has_value();
        },
        60s, 200ms);
    return id;
  }

  SpawnOptions in_session(const char* program, std::vector<std::string> args) const {
    SpawnOptions o;
    o.program = program;
    o.search_path = true;
    o.args = std::move(args);
    o.env = session_->env();
    return o;
  }
};

TEST_P(CastConsumers, OurReaderGetsFramesWheneverAPlainConsumerDoes) {
  start_session(false);
  show_halves(RED, GREEN);
  auto* kde = dynamic_cast<test::KdeSession*>(session_.get());
  ASSERT_NE(kde, nullptr);

  {
    SCOPED_TRACE("a GStreamer test picture");
    ChildProcess for_plain = picture_producer("zl-test-picture-plain", BLUE);
    ChildProcess for_ours = picture_producer("zl-test-picture-ours", BLUE);
    const auto plain_node = node_named("zl-test-picture-plain"),
               our_node = node_named("zl-test-picture-ours");
    ASSERT_TRUE(plain_node && our_node);
    test::Watched plain = plain_consumer(*plain_node);
    auto ours = our_reader(*our_node);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(plain.wait_for(PLAIN_GOT_A_BUFFER)) << plain.text;
    ASSERT_TRUE(eventually([&] { return reads_colour(*ours, 160, 120, BLUE); })) << ours->end_reason();
  }

  SCOPED_TRACE("KWin's cast of the monitor");
  std::string why;
  auto for_plain = kde->cast_monitor(&why);
  ASSERT_TRUE(for_plain) << why;
  auto for_ours = kde->cast_monitor(&why);
  ASSERT_TRUE(for_ours) << why;
  test::Watched plain = plain_consumer(for_plain->node);
  auto ours = our_reader(for_ours->node);
  ASSERT_TRUE(ours);
  // Both connect before a missing buffer counts: the plain consumer's sink
  // agreed on caps, ours on the monitor's size.
  ASSERT_TRUE(plain.wait_for(PLAIN_CONNECTED)) << plain.text;
  ASSERT_TRUE(eventually([&] { return ours->size().width != 0 || ours->ended(); })) << ours->end_reason();
  ASSERT_FALSE(ours->ended()) << ours->end_reason();
  EXPECT_EQ(ours->size(), (portal::FrameSize{session_->width(), session_->height()}));

  // For fifteen seconds the screen changes: the probe repaints (each paint
  // seen in a picture of the monitor) and the pointer moves.
  bool plain_got = false, ours_got = false;
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (int i = 0; std::chrono::steady_clock::now() < until && !(plain_got && ours_got); ++i) {
    const Rgb left = i % 2 == 0 ? BLUE : RED;
    repaint(left, GREEN);
    ASSERT_TRUE(shows([&](const test::Picture& p) { return test::near_colour(p.at(100, 360), left); }));
    ASSERT_TRUE(kde->move_pointer(100 + (i * 97) % 1080, 100 + (i * 53) % 520));
    plain.drain();
    plain_got = plain.text.find(PLAIN_GOT_A_BUFFER) != std::string::npos;
    ours_got = ours->frames_received() > 0;
  }
  EXPECT_EQ(plain.text.find("ERROR"), std::string::npos) << plain.text;
  EXPECT_FALSE(ours->ended()) << ours->end_reason();
  const char* which =
      plain_got ? (ours_got ? "both" : "the plain consumer only") : (ours_got ? "ours only" : "neither");
  std::printf("KWin's cast of the monitor: frames reached %s\n", which);
  RecordProperty("kwin_cast_frames", which);
  EXPECT_EQ(ours_got, plain_got) << "frames reached " << which;
  if (plain_got && ours_got) {
    // A compositor that sends: its colours reach us, a change too.
    repaint(YELLOW, BLUE);
    EXPECT_TRUE(eventually([&] { return reads_colour(*ours, 100, 360, YELLOW); }));
  } else if (!plain_got && !ours_got) {
    // KWin 5.27's headless output sends nothing to any consumer
    // (docs/testing.md): the stream stays open and empty on both.
    std::printf("KWin sent no frame to a plain consumer nor to ours; both had connected\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kde, CastConsumers, ::testing::Values(test::Desktop::Kde));

}  // namespace
}  // namespace zl
