// The services below the command table, each refusing at once. The command
// fuzzer runs the real routing, table and argument decoding over these, so
// any command with any arguments can be called without a fuzzed path being
// written, deleted or handed to a child process, and without devices,
// threads or servers being started. The services' own readers have their
// own targets.
#include <atomic>
#include <cstdlib>
#include <initializer_list>

#include "ambient/audio.h"
#include "ambient/capture.h"
#include "devices/hid.h"
#include "devices/power.h"
#include "devices/winusb.h"
#include "media/mp4_playback.h"
#include "media/tft_theme.h"
#include "media/tft_theme_pack.h"
#include "sensors/hardware_info.h"
#include "sensors/hwinfo.h"
#include "system/app_config.h"
#include "system/autostart.h"
#include "system/install_paths.h"
#include "system/log.h"
#include "system/process_priority.h"
#include "tft/tft_sender.h"

namespace zl {
namespace {
// The one error text for all refusals here, including the per-group HID results, so a refused call
// can be recognised by its message.
constexpr const char* kRefused = "refused by the fuzzing stand-in";

// A path argument reaches a service only without a NUL byte.
auto refuse(std::initializer_list<std::string_view> paths) {
  // A string_view carries its length, so a NUL in the middle is found: the three characters a,
  // NUL, b abort, and the fuzzer records that as a crash. Contents and identifiers are not passed
  // in, only paths.
  for (std::string_view p : paths)
    if (p.find('\0') != std::string_view::npos) std::abort();
  // The returned failure converts to Status as well as to Result of any value type, which lets one
  // helper end functions with different return types.
  return fail(kRefused);
}
}  // namespace

// A function-local static gives every caller the same flag. Nothing in these definitions sets it,
// so it stays false unless a caller stores to the returned reference.
std::atomic<bool>& WINUSB_EXITING() {
  static std::atomic<bool> exiting{false};
  return exiting;
}
// No device or sensor service is ever started here, so there is nothing for the two shutdown calls
// to release.
void shutdown_winusb_on_exit() {}
void shutdown_hwinfo() {}

// ---- system ----
Result<std::string> get_install_dir() { return fail(kRefused); }
// The parameter types must stay in step with the service header. A definition that differs becomes
// a separate overload, and calls to the declared function then fail to link.
Result<std::string> read_install_file(std::string_view p) { return refuse({p}); }
// Only the path is checked. The second argument is left out because a NUL byte there breaks no
// rule.
Status write_install_file(std::string_view p, std::string_view) { return refuse({p}); }
Result<std::string> read_locale_config() { return fail(kRefused); }
// Nothing is stored, so a read after this write is refused just as it was before. No call here
// changes the result of a later one, which keeps each fuzz input independent of those run earlier.
Status write_locale_config(const std::string&) { return fail(kRefused); }
Result<std::string> read_process_priority() { return fail(kRefused); }
Result<std::string> set_process_priority(std::string_view) { return fail(kRefused); }
Result<bool> read_start_minimized() { return fail(kRefused); }
Status write_start_minimized(bool) { return fail(kRefused); }
// A plain bool has no room for an error, so false stands in for the refusal, here and in
// disable_autostart.
bool check_autostart() { return false; }
Result<bool> enable_autostart() { return fail(kRefused); }
bool disable_autostart() { return false; }
Status export_app_logs_zip(std::string_view p) { return refuse({p}); }
Status notify_webview_log_attached() { return fail(kRefused); }

// ---- themes and media ----
Result<std::vector<std::uint32_t>> get_gif_frame_delays(std::string_view p, std::optional<std::uint32_t>) {
  return refuse({p});
}
Status tft_write_file_bytes(std::string_view p, std::string_view) { return refuse({p}); }
Result<Json> tft_import_theme_pack(std::string_view p) { return refuse({p}); }
// Both the source file and the destination are checked, since each is a path. The optional string
// and the two JSON values between them are not.
Status tft_export_theme_pack(const AppHandlePtr&, std::string_view file, const std::optional<std::string>&,
                             const Json&, const Json&, std::string_view dest, std::optional<std::uint32_t>,
                             std::optional<std::uint32_t>) {
  return refuse({file, dest});
}
Result<std::string> tft_encrypt_theme_asset_for_bundle(std::string_view source, std::string_view dest) {
  return refuse({source, dest});
}
Result<std::string> tft_theme_media_ext(std::string_view p) { return refuse({p}); }
Status tft_delete_theme_asset(std::string_view p) { return refuse({p}); }
Result<std::string> tft_import_theme_asset(std::string_view p) { return refuse({p}); }
Result<std::string> tft_read_theme_asset_bytes(std::string_view p) { return refuse({p}); }
Result<std::string> tft_resolve_theme_asset_path(std::string_view p, std::optional<bool>) {
  return refuse({p});
}
Result<Json> probe_media_file(const AppHandlePtr&, std::string_view p) { return refuse({p}); }
Result<std::string> prepare_mp4_for_playback(const AppHandlePtr&, std::string_view p, std::optional<std::uint32_t>,
                                             std::optional<std::uint32_t>) {
  return refuse({p});
}

// ---- TFT streaming ----
Status tft_start_viewport_send(const AppHandlePtr&, std::string_view, std::optional<std::uint64_t>,
                               std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                               std::optional<std::uint32_t>, std::optional<bool>) {
  return fail(kRefused);
}
Status tft_stop_viewport_send(const AppHandlePtr&, std::string_view) { return fail(kRefused); }
// Frame data comes as a span of bytes in which zeros are ordinary values, so the NUL check does
// not apply to it.
Status tft_set_viewport_jpeg(std::string_view, std::span<const std::uint8_t>, std::optional<std::uint64_t>) {
  return fail(kRefused);
}
Status tft_set_viewport_rgb565(std::string_view, std::span<const std::uint8_t>) { return fail(kRefused); }
Status tft_start_native_mp4_send(const AppHandlePtr&, std::string_view, std::string_view file,
                                 std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                                 std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                                 std::optional<std::uint32_t>, std::optional<bool>, std::optional<std::uint64_t>,
                                 std::optional<ThemeCropViewportDto>, std::optional<std::string_view> playback) {
  // The playback path is optional, and value_or lets the check run without reading an absent
  // value. When one is given it is held to the same rule as the file. The leading string is not
  // checked.
  return refuse({file, playback.value_or("")});
}
Status tft_switch_native_mp4(std::string_view, std::string_view file, std::optional<std::uint32_t>,
                             std::optional<ThemeCropViewportDto>, std::optional<std::string_view> playback) {
  return refuse({file, playback.value_or("")});
}
Status tft_set_native_mp4_crop(std::string_view, const ThemeCropViewportDto&) { return fail(kRefused); }
Status tft_set_native_mp4_widget_patches(std::string_view, const std::vector<WidgetPatchDto>&) {
  return fail(kRefused);
}
// The refusal is an error, which callers can tell apart from a successful result holding no frame.
Result<std::optional<NativeMp4PreviewFrame>> tft_get_native_mp4_preview_frame(std::string_view) {
  return fail(kRefused);
}
Status tft_set_native_mp4_preview_enabled(std::string_view, bool) { return fail(kRefused); }
Status tft_stop_native_mp4_send(std::string_view) { return fail(kRefused); }

// ---- devices ----
void to_json(Json& json, const WinUsbDeviceInfo&) { json = nullptr; }
void to_json(Json& json, const HidDeviceInfo&) { json = nullptr; }
Result<std::vector<WinUsbDeviceInfo>> list_winusb_devices() { return fail(kRefused); }
Result<std::string> connect_winusb_device(std::string_view, const std::atomic<bool>*) { return fail(kRefused); }
Status disconnect_winusb_device(std::string_view) { return fail(kRefused); }
Result<WriteOutcome> write_with_recovery(std::string_view, std::uint8_t, std::span<const std::uint8_t>,
                                         std::uint64_t, const std::atomic<bool>*) {
  return fail(kRefused);
}
Status init_hid_manager() { return fail(kRefused); }
// With no manager to hand out, a command that asks here first stops at this error. The functions
// below that take a HidManager are still needed for linking.
Result<HidManager> get_hid_manager() { return fail(kRefused); }
// The return type carries no error, so an empty list is the answer, the same as a scan that found
// nothing.
std::vector<HidDeviceInfo> scan_hid(const std::shared_ptr<Guarded<HidApi>>&, bool, bool) { return {}; }
Result<std::string> connect_hid(const HidManager&, const std::string&) { return fail(kRefused); }
Result<std::size_t> write_hid(const HidManager&, const std::string&, std::span<const std::uint8_t>) {
  return fail(kRefused);
}
std::vector<HidGroupWrite> write_hid_groups(
    const HidManager&, const std::string&,
    std::span<const std::vector<std::span<const std::uint8_t>>> groups) {
  // Keeps one result per group, so a caller can pair them by index: three groups give three
  // entries, each with 0 written and the refusal text, and no groups give an empty vector. The
  // parentheses select the count-and-value constructor.
  return std::vector<HidGroupWrite>(groups.size(), HidGroupWrite{0, kRefused});
}
Result<std::vector<std::uint8_t>> read_hid(const HidManager&, const std::string&, std::uint64_t, std::int32_t) {
  return fail(kRefused);
}
Result<std::vector<std::uint8_t>> get_hid_feature_report(const HidManager&, const std::string&, std::uint8_t,
                                                         std::uint64_t) {
  return fail(kRefused);
}
Status send_hid_feature_report(const HidManager&, const std::string&, std::span<const std::uint8_t>) {
  return fail(kRefused);
}
Status disconnect_hid(const HidManager&, const std::string&) { return fail(kRefused); }

// ---- hardware monitoring ----
void to_json(Json& json, const HardwareSensorData&) { json = nullptr; }
void to_json(Json& json, const HardwareSummary&) { json = nullptr; }
Status start_hwinfo(const AppHandlePtr&) { return fail(kRefused); }
Result<HardwareSensorData> read_hardware_sensor_data() { return fail(kRefused); }
// The return type is written out with a std::string error, and the same failure value converts to
// it.
std::expected<HardwareSummary, std::string> read_hardware_summary() { return fail(kRefused); }

// ---- ambient sampling ----
void to_json(Json& json, const CaptureStatus&) { json = nullptr; }
void to_json(Json& json, const ScreenColorsSnapshot&) { json = nullptr; }
// Returns JSON null without reading the data. get_audio_data refuses as well, so it supplies
// nothing to convert.
Json audio_data_to_json(const AudioData&) { return nullptr; }
Status start_screen_capture_full(std::uint32_t, std::uint32_t, std::optional<std::uint32_t>) {
  return fail(kRefused);
}
Status start_screen_capture_preview(std::uint32_t, std::uint32_t, std::optional<std::uint32_t>) {
  return fail(kRefused);
}
// Stopping is refused whether or not a start came before it, because no capture state is kept.
Status stop_screen_capture_preview() { return fail(kRefused); }
Result<ScreenColorsSnapshot> get_screen_colors_snapshot() { return fail(kRefused); }
Result<SamplingBounds> get_sampling_bounds() { return fail(kRefused); }
Result<CaptureStatus> get_capture_status() { return fail(kRefused); }
Status toggle_sampling_bounds_display(bool) { return fail(kRefused); }
// Returns nothing, so there is no way to report a refusal, and with no display ever shown there is
// nothing to update.
void update_sampling_bounds_display() {}
Result<std::string> start_audio_capture() { return fail(kRefused); }
Result<std::string> stop_audio_capture() { return fail(kRefused); }
Result<std::vector<float>> get_audio_spectrum() { return fail(kRefused); }
Result<AudioData> get_audio_data() { return fail(kRefused); }

}  // namespace zl
