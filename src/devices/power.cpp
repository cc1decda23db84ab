/*
 * Turns sleep, wake and session-end messages into work on the WinUSB screens. The listener hands
 * each message to one dispatcher, which darkens the screens at session end and, on suspend, also
 * releases the handles while their keys are remembered. Wake clears the blanked flag, takes those
 * keys and reconnects them on a separate thread, which then signals the resume. Session end,
 * suspend and the exit shutdown share the blanking code and take the power lock around it.
 */
#include "devices/power.h"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/logger.h"
#include "devices/winusb.h"
#include "tft/tft_sender.h"

namespace zl {
namespace {

// Serialises blanking and the exit shutdown.
std::mutex& POWER_LOCK() {
  // Allocated once and never freed, so detached threads can still lock it while static objects are
  // destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}

std::atomic<Clock*>& power_clock() {
  static std::atomic<Clock*> clock{nullptr};
  return clock;
}

void power_sleep(std::chrono::nanoseconds d) {
  Clock* clock = power_clock().load();
  (clock ? *clock : real_clock()).sleep_for(d);
}

std::mutex& factory_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<std::unique_ptr<PowerSignalSource>()>& source_factory() {
  static auto* f = new std::function<std::unique_ptr<PowerSignalSource>()>();
  return *f;
}

// Starts a resume thread; a wake whose thread cannot start has no
// reconnect and no resume signal, which is worth a line.
void spawn_resume_thread(std::function<void()> body) {
  try {
    power_thread_spawner()(std::move(body));
  } catch (const std::system_error& e) {
    log_error(LOG_TARGET_WINUSB, "WinUSB 唤醒处理: 启动线程失败: {}", os_error_text(e.code()));
  }
}

void resume_signal_after_settle() {
  try {
    power_sleep(RESUME_SETTLE_DELAY);
    on_system_resumed();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_WINUSB, "WinUSB 唤醒处理异常: {}", e.what());
  }
}

}  // namespace

std::function<void(std::function<void()>)>& power_thread_spawner() {
  static auto* spawn = new std::function<void(std::function<void()>)>(
      [](std::function<void()> body) { std::thread(std::move(body)).detach(); });
  return *spawn;
}

void set_power_source_factory(std::function<std::unique_ptr<PowerSignalSource>()> factory) {
  // The same lock guards the read in run_power_listener, so a factory is not replaced while it is
  // being called.
  std::lock_guard<std::mutex> lock(factory_mutex());
  source_factory() = std::move(factory);
}

void set_power_clock(Clock* clock) { power_clock() = clock; }

void start_power_listener() {
  try {
    // An exception that left the thread body would end the process, so run_power_listener catches
    // std::exception itself.
    std::thread([] {
      pthread_setname_np(pthread_self(), "winusb-power");
      run_power_listener();
    }).detach();
  } catch (const std::system_error& e) {
    log_error(LOG_TARGET_WINUSB_POWER, "WinUSB 电源监听: 启动线程失败: {}", os_error_text(e.code()));
  }
}

void run_power_listener() {
  try {
    std::unique_ptr<PowerSignalSource> source;
    {
      // The lock covers choosing and creating the source but not run(), so
      // set_power_source_factory need not wait for the listener to finish.
      std::lock_guard<std::mutex> lock(factory_mutex());
      source = source_factory() ? source_factory()() : make_logind_source();
    }
    auto r = source->run(
        [] { log_info(LOG_TARGET_WINUSB_POWER, "WinUSB 电源监听已注册，睡眠/唤醒时将自动处理连接句柄"); },
        [](std::uint32_t message, std::uintptr_t wparam) { power_window_proc(message, wparam); });
    // No system bus or no logind: the application runs on without power handling.
    if (!r) log_error(LOG_TARGET_WINUSB_POWER, "WinUSB 电源监听: 无法监听 logind 信号: {}", r.error());
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_WINUSB_POWER, "WinUSB 电源监听: 无法监听 logind 信号: {}", e.what());
  }
}

std::intptr_t power_window_proc(std::uint32_t message, std::uintptr_t wparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      log_info(LOG_TARGET_WINUSB_POWER, "收到会话结束消息，TFT 亮度置 0");
      // If every screen goes dark here, a following WM_ENDSESSION finds the blanked flag set and
      // writes nothing; if one failed, that message tries again.
      on_session_end();
      return 1;
    case WM_ENDSESSION:
      // A zero wparam means the session is not ending after all.
      if (wparam != 0) {
        log_info(LOG_TARGET_WINUSB_POWER, "收到会话结束消息，TFT 亮度置 0");
        on_session_end();
      }
      return 0;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMSUSPEND) {
        log_debug(LOG_TARGET_WINUSB_POWER, "收到 PBT_APMSUSPEND，准备释放 WinUSB 句柄");
        on_system_suspend();
      } else if (wparam == PBT_APMRESUMESUSPEND || wparam == PBT_APMRESUMEAUTOMATIC) {
        // Both resume messages can arrive for one wake. The first takes the remembered keys; the
        // second gets an empty list and just repeats the delayed resume signal.
        log_debug(LOG_TARGET_WINUSB_POWER, "收到系统唤醒广播 (wparam={})", wparam);
        on_system_resume();
      }
      return 0;
    default:
      return 0;
  }
}

void on_session_end() {
  std::lock_guard<std::mutex> lock(POWER_LOCK());
  blank_all_tft_screens();
}

void on_system_suspend() {
  {
    std::lock_guard<std::mutex> lock(POWER_LOCK());
    blank_all_tft_screens();
  }
  // Blanking returns early when the flag is set or the application is exiting, so the sessions are
  // stopped here as well before their handles go.
  stop_all_send_sessions();
  auto released = release_handles_for_sleep();
  if (!released) {
    log_error(LOG_TARGET_WINUSB, "WinUSB 睡眠处理 lock 失败: {}", released.error());
    return;
  }
  if (!*released) return;
  log_info(LOG_TARGET_WINUSB, "系统即将睡眠，已释放 {} 个 WinUSB 连接句柄，待唤醒后重连", **released);
}

void on_system_resume() {
  // Cleared before the step that can fail, so the next sleep blanks again even if the keys cannot
  // be read.
  TFT_BLANKED() = false;
  auto keys = take_remembered_keys();
  if (!keys) {
    log_error(LOG_TARGET_WINUSB, "WinUSB 唤醒处理 lock 失败: {}", keys.error());
    return;
  }
  if (!*keys) {
    // Without a manager there is nothing to reconnect, but the resume signal is still due.
    spawn_resume_thread(resume_signal_after_settle);
    return;
  }
  log_info(LOG_TARGET_WINUSB, "系统从睡眠恢复，将在 USB 重新枚举后重连 {} 个 WinUSB 设备", (*keys)->size());
  spawn_resume_thread([list = std::move(**keys)]() mutable { run_resume_reconnect(std::move(list)); });
}

void run_resume_reconnect(std::vector<std::string> keys) {
  try {
    // Devices are tried one after another. One that fails all three attempts adds two pauses of
    // 400 ms, 800 ms in all, to the wait of those after it.
    power_sleep(RESUME_SETTLE_DELAY);
    for (const auto& key : keys) {
      for (int attempt = 1; attempt <= RESUME_CONNECT_ATTEMPTS; ++attempt) {
        auto r = connect_winusb_device(key);
        if (r) {
          log_info(LOG_TARGET_WINUSB, "WinUSB 设备 {} 已自动重连", key);
          break;
        }
        if (attempt < RESUME_CONNECT_ATTEMPTS) {
          log_debug(LOG_TARGET_WINUSB, "WinUSB 设备 {} 自动重连暂失败（{}/3）: {}", key, attempt, r.error());
          power_sleep(RESUME_RETRY_DELAY);
        } else {
          log_warn(LOG_TARGET_WINUSB, "WinUSB 设备 {} 自动重连失败: {}", key, r.error());
        }
      }
    }
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_WINUSB, "WinUSB 唤醒重连异常: {}", e.what());
  }
  // Stands outside the try block so that the signal is sent even if reconnecting threw.
  on_system_resumed();
}

std::atomic<bool>& TFT_BLANKED() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& WINUSB_SHUTDOWN_DONE() {
  static std::atomic<bool> flag{false};
  return flag;
}

void blank_all_tft_screens() {
  if (WINUSB_EXITING().load() || TFT_BLANKED().load()) return;
  stop_all_send_sessions();
  auto keys = held_device_keys();
  if (!keys) {
    log_error(LOG_TARGET_WINUSB, "TFT 关机黑屏 lock 失败: {}", keys.error());
    return;
  }
  if (!*keys) return;  // no manager: nothing is known to be dark
  if ((*keys)->empty()) {
    TFT_BLANKED() = true;
    return;
  }
  const BrightnessPacket packet = brightness_packet(0);
  bool failed = false;
  for (const auto& key : **keys) {
    auto r =
        write_with_recovery(key, DEFAULT_OUT_ENDPOINT,
                            std::span<const std::uint8_t>(packet.data(), packet.size()), COMMAND_WRITE_LIMIT);
    if (r) {
      log_info(LOG_TARGET_WINUSB, "系统关机/睡眠前 TFT 亮度已置 0: {}", key);
    } else {
      log_warn(LOG_TARGET_WINUSB, "系统关机/睡眠前 TFT 亮度置 0 失败 {}: {}", key, r.error());
      failed = true;
    }
  }
  // One failure leaves the flag false, and the next call then writes to all held screens again,
  // including those already dark.
  if (!failed) TFT_BLANKED() = true;
}

void shutdown_winusb_on_exit() {
  std::lock_guard<std::mutex> lock(POWER_LOCK());
  // A second caller first waits on the power lock, so it returns after the first shutdown has
  // finished rather than during it.
  if (WINUSB_SHUTDOWN_DONE().exchange(true)) return;
  if (!WINUSB_EXITING().load()) blank_all_tft_screens();
  stop_all_send_sessions();
  auto released = release_handles_for_exit();
  if (!released) {
    log_error(LOG_TARGET_WINUSB, "WinUSB {} lock 失败: {}", "应用退出", released.error());
    return;
  }
  if (!*released) return;
  log_info(LOG_TARGET_WINUSB, "{}：已释放 {} 个 WinUSB 连接句柄", "应用退出", **released);
}

void reset_power_for_test() {
  // The clock, the source factory and the thread spawner keep whatever a test has set.
  TFT_BLANKED() = false;
  WINUSB_SHUTDOWN_DONE() = false;
}

}  // namespace zl
