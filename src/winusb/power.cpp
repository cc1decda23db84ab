/*
 * Writes a brightness-0 packet to the held devices and, at exit, gives the device handles back.
 * The exit path blanks first because those writes still need the handles. Two process-wide flags
 * carry results between calls: one is raised only when no write failed, so a later call tries
 * again after a failure; the other lets a second shutdown return at once.
 */
#include "winusb/power.h"

#include <mutex>

#include "common/logger.h"
#include "lib.h"
#include "tft_sender.h"
#include "winusb/winusb.h"

namespace zl {
namespace {

// Serialises blanking and the exit shutdown.
std::mutex& POWER_LOCK() {
  // Never deleted, so the mutex outlives static destructors that may still run the shutdown.
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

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
    auto r = write_with_recovery(key, DEFAULT_OUT_ENDPOINT,
                                 std::span<const std::uint8_t>(packet.data(), packet.size()), COMMAND_WRITE_LIMIT);
    if (r) {
      log_info(LOG_TARGET_WINUSB, "系统关机/睡眠前 TFT 亮度已置 0: {}", key);
    } else {
      log_warn(LOG_TARGET_WINUSB, "系统关机/睡眠前 TFT 亮度置 0 失败 {}: {}", key, r.error());
      // One failing screen does not keep the loop from the others.
      failed = true;
    }
  }
  if (!failed) TFT_BLANKED() = true;
}

void shutdown_winusb_on_exit() {
  std::lock_guard<std::mutex> lock(POWER_LOCK());
  // Marked done before the work, so a failed release is not retried.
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
  TFT_BLANKED() = false;
  WINUSB_SHUTDOWN_DONE() = false;
}

}  // namespace zl
