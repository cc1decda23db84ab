// The process priority: the class chosen by the user and stored as
// ProcessPriority in config.json, applied to the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "system/app_config.h"

namespace zl {

// The system's own priority classes.
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr std::uint32_t ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
inline constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x80;

inline constexpr const char* UNKNOWN_PRIORITY_KEY_TEXT = "内部错误: 未知优先级键";

// Where a priority class takes effect.
class PriorityBackend {
 public:
  virtual ~PriorityBackend() = default;
  // 0 on success, else the error code; a refused change leaves the previous
  // class in force.
  virtual int set_priority_class(std::uint32_t priority_class) = 0;
  // The class in force, or 0 when it cannot be had.
  virtual std::uint32_t get_priority_class() = 0;
};

// Linux: the class becomes a nice value on every thread of the process
// (normal 0, above normal -5, high -10); threads started later inherit it
// from their creator. Error codes are errno values.
class LinuxPriorityBackend : public PriorityBackend {
 public:
  int set_priority_class(std::uint32_t priority_class) override;
  std::uint32_t get_priority_class() override;

 private:
  // A fresh process runs at the normal class.
  std::atomic<std::uint32_t> current_{NORMAL_PRIORITY_CLASS};
};

// The nice value of a class, or nothing for a class we never set.
std::optional<int> nice_for_priority_class(std::uint32_t priority_class);

// Replaces the backend (tests); null restores the Linux one.
void set_priority_backend(std::shared_ptr<PriorityBackend> backend);
std::shared_ptr<PriorityBackend> priority_backend();

// "normal", "above_normal" or "high"; retired "idle" and "below_normal"
// read as "normal".
Result<std::string> parse_process_priority(std::string_view text);
Result<std::uint32_t> priority_class_for_key(std::string_view key);
Status set_priority_class(std::uint32_t priority_class);
std::uint32_t get_priority_class();

// Rewrites a retired stored value as "normal"; the record holds "normal"
// afterwards whatever the write's outcome.
void migrate_deprecated_priority(AppConfig& config);
// Applies the stored class (high without a readable file).
void apply_configured_priority();
// Applies the stored class, then lifts normal to above normal while TFT
// frames are being sent.
void raise_priority_for_tft();

// Commands of the front end.
Result<std::string> set_process_priority(std::string_view priority);
Result<std::string> read_process_priority();
Status notify_webview_log_attached();

}  // namespace zl
