/*
 * Turns a named call into a service call and an answer. dispatch_command looks the name up in
 * COMMANDS and runs that row's handler, either on the calling thread or through run_blocking. A
 * handler decodes its arguments with ArgDecoder, where the first bad one rejects the call and ends
 * the handler, then hands the values to a service and settles the call through the resolver with
 * the outcome. The handlers keep no state here: what calls share in this code is the constant
 * table and a task counter used in failure messages.
 */
#include "core/lib_commands.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "ambient/audio.h"
#include "ambient/capture.h"
#include "common/blocking_pool.h"
#include "common/logger.h"
#include "common/text.h"
#include "core/lib.h"
#include "core/lib_args.h"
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

// Decodes one argument or answers its rejection and leaves the command.
#define ZL_ARG(var, expr)              \
  auto var = (expr);                   \
  if (!var) {                          \
    inv.resolver->reject(var.error()); \
    return;                            \
  }

// For services that report just success or failure: success answers JSON null, failure rejects
// with the service's own error text.
void reply(Invocation& inv, const Status& r) {
  if (r)
    inv.resolver->resolve(nullptr);
  else
    inv.resolver->reject(r.error());
}

// For services that return a value: T must convert to Json. Handlers whose answer needs another
// form, such as raw bytes or hand-written JSON, call the resolver themselves instead.
template <class T>
void reply(Invocation& inv, const Result<T>& r) {
  if (r)
    inv.resolver->resolve(Json(*r));
  else
    inv.resolver->reject(r.error());
}

// A byte list answers as a JSON array of integers, written directly: files
// can be megabytes.
std::string byte_list_json(std::string_view bytes) {
  std::string out;
  // Four characters cover the longest element, "255,", and two more the brackets, so the string
  // does not grow while it is filled. Three bytes reserve 14 characters, and the longest result,
  // [255,255,255], takes 13.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The comma goes before every element but the first, so an empty input gives [] and no
    // trailing comma appears.
    if (i) out.push_back(',');
    // The step through unsigned char keeps bytes from 128 up positive: where char is signed, 0xFF
    // would otherwise be written as -1 or a huge number instead of 255.
    fmt::format_to(std::back_inserter(out), "{}",
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
  return out;
}

// ---- application core ----

void cmd_exit_app(Invocation&& inv) {
  // Set first: the device shutdown then leaves the screens as they are.
  WINUSB_EXITING().exchange(true);
  // Both device and sensor shutdowns are called before the app is asked to exit, so that they do
  // not depend on what still runs after that request.
  shutdown_winusb_on_exit();
  shutdown_hwinfo();
  // A call without an app still runs both shutdowns and answers null; there is just nothing to
  // exit.
  if (inv.app) inv.app->exit(0);
  inv.resolver->resolve(nullptr);
}

void cmd_get_install_dir(Invocation&& inv) { reply(inv, get_install_dir()); }

// The pattern of the handlers below: ZL_ARG declares a Result that is known to hold a value on the
// next line, so *rel is the decoded argument. The decoder keeps a reference to inv, so inv must
// not be moved from while the decoder is in use.
void cmd_read_install_file(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(rel, d.path("relativePath"));
  reply(inv, read_install_file(*rel));
}

// Arguments are decoded in the order written, and the first failure decides the rejection: with
// both keys bad, the caller hears about relativePath. Nothing is written unless both decode.
void cmd_write_install_file(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(rel, d.path("relativePath"));
  ZL_ARG(contents, d.text("contents"));
  reply(inv, write_install_file(*rel, *contents));
}

// ---- settings, logging and system integration ----

void cmd_read_locale_config(Invocation&& inv) { reply(inv, read_locale_config()); }
void cmd_write_locale_config(Invocation&& inv) {
  ArgDecoder d(inv);
  // The length limit is applied while decoding, so a longer text is rejected under the key
  // language and never reaches write_locale_config.
  ZL_ARG(language, d.text("language", LANGUAGE_MAX_BYTES));
  reply(inv, write_locale_config(*language));
}
void cmd_read_process_priority(Invocation&& inv) { reply(inv, read_process_priority()); }
void cmd_set_process_priority(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(priority, d.text("priority"));
  reply(inv, set_process_priority(*priority));
}
void cmd_read_start_minimized(Invocation&& inv) { reply(inv, read_start_minimized()); }
void cmd_write_start_minimized(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(enabled, d.flag("enabled"));
  reply(inv, write_start_minimized(*enabled));
}
// The result goes to the resolver as it is, so this command has no rejection path of its own.
void cmd_check_autostart(Invocation&& inv) { inv.resolver->resolve(check_autostart()); }
void cmd_enable_autostart(Invocation&& inv) { reply(inv, enable_autostart()); }
void cmd_disable_autostart(Invocation&& inv) {
  // Deletes the task, then the old Run value; answers false whatever happened.
  inv.resolver->resolve(disable_autostart());
}
void cmd_export_app_logs_zip(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(dest, d.path("destPath"));
  reply(inv, export_app_logs_zip(*dest));
}
// What the notification returns is dropped on purpose; the caller gets null either way.
void cmd_notify_webview_log_attached(Invocation&& inv) {
  (void)notify_webview_log_attached();
  inv.resolver->resolve(nullptr);
}

// ---- themes and media ----

void cmd_get_gif_frame_delays(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(path, d.path("path"));
  // For an optional key, *frames is itself an optional. It is passed on whole, so the service can
  // tell an absent count from a count of 0.
  ZL_ARG(frames, d.opt_u32("frameCount"));
  auto delays = get_gif_frame_delays(*path, *frames);
  // The comma with void() makes the returned expression void, whatever the resolver call returns,
  // so rejecting and leaving fit in one statement.
  if (!delays) return inv.resolver->reject(delays.error()), void();
  inv.resolver->resolve(Json(*delays));
}
void cmd_tft_write_file_bytes(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(dest, d.path("destPath"));
  ZL_ARG(bytes, d.bytes("bytes"));
  reply(inv, tft_write_file_bytes(*dest, *bytes));
}
void cmd_tft_import_theme_pack(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(source, d.path("sourcePath"));
  reply(inv, tft_import_theme_pack(*source));
}
void cmd_tft_export_theme_pack(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(file, d.path("fileName"));
  ZL_ARG(name, d.opt_text("name"));
  // crop may be left out, and an absent one reaches the service as JSON null. widgets must be
  // present, though its value may be anything, null included.
  ZL_ARG(crop, d.opt_json("crop"));
  ZL_ARG(widgets, d.json("widgets"));
  ZL_ARG(dest, d.path("destPath"));
  ZL_ARG(width, d.opt_u32("targetWidth"));
  ZL_ARG(height, d.opt_u32("targetHeight"));
  reply(inv, tft_export_theme_pack(inv.app, *file, *name, crop->value_or(Json(nullptr)), *widgets, *dest,
                                   *width, *height));
}
void cmd_tft_encrypt_theme_asset_for_bundle(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(source, d.path("sourcePath"));
  ZL_ARG(dest, d.path("destFileName"));
  reply(inv, tft_encrypt_theme_asset_for_bundle(*source, *dest));
}
void cmd_tft_theme_media_ext(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(file, d.path("fileName"));
  // The file name loses its surrounding whitespace here, after the path checks. The delete, read
  // and resolve commands pass the name on exactly as it was received.
  reply(inv, tft_theme_media_ext(trim_unicode_whitespace(*file)));
}
void cmd_tft_delete_theme_asset(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(file, d.path("fileName"));
  reply(inv, tft_delete_theme_asset(*file));
}
void cmd_tft_import_theme_asset(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(source, d.path("sourcePath"));
  reply(inv, tft_import_theme_asset(*source));
}
// Answers with the raw bytes through resolve_bytes instead of a JSON array of numbers, and moves
// the buffer to the resolver because the handler has no further use for it.
void cmd_tft_read_theme_asset_bytes(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(file, d.path("fileName"));
  auto bytes = tft_read_theme_asset_bytes(*file);
  if (!bytes) return inv.resolver->reject(bytes.error()), void();
  inv.resolver->resolve_bytes(std::move(*bytes));
}
void cmd_tft_resolve_theme_asset_path(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(file, d.path("fileName"));
  ZL_ARG(materialize, d.opt_flag("materialize"));
  reply(inv, tft_resolve_theme_asset_path(*file, *materialize));
}
void cmd_probe_media_file(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(path, d.path("path"));
  reply(inv, probe_media_file(inv.app, *path));
}
void cmd_prepare_mp4_for_playback(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(path, d.path("path"));
  ZL_ARG(width, d.opt_u32("targetWidth"));
  ZL_ARG(height, d.opt_u32("targetHeight"));
  reply(inv, prepare_mp4_for_playback(inv.app, *path, *width, *height));
}

// ---- TFT streaming ----

void cmd_tft_start_viewport_send(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(interval, d.opt_u64("intervalMs"));
  ZL_ARG(width, d.opt_u32("width"));
  ZL_ARG(height, d.opt_u32("height"));
  ZL_ARG(format, d.opt_u32("imageFormat"));
  ZL_ARG(bgr, d.opt_flag("rgb888Bgr"));
  reply(inv, tft_start_viewport_send(inv.app, *serial, *interval, *width, *height, *format, *bgr));
}
void cmd_tft_stop_viewport_send(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  reply(inv, tft_stop_viewport_send(inv.app, *serial));
}
void cmd_tft_set_viewport_jpeg(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(jpeg, d.bytes("jpeg"));
  ZL_ARG(keep_alive, d.opt_u64("keepAliveMs"));
  // byte_span gives a view of the decoded string, not a copy, so jpeg has to stay alive until the
  // call returns; as a local of the handler it does.
  reply(inv, tft_set_viewport_jpeg(*serial, byte_span(*jpeg), *keep_alive));
}
void cmd_tft_set_viewport_rgb565(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(rgb565, d.bytes("rgb565"));
  reply(inv, tft_set_viewport_rgb565(*serial, byte_span(*rgb565)));
}
void cmd_tft_start_native_mp4_send(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(file, d.path("fileName"));
  ZL_ARG(rotate, d.opt_u32("paintRotate"));
  ZL_ARG(fps, d.opt_u32("fps"));
  ZL_ARG(width, d.opt_u32("width"));
  ZL_ARG(height, d.opt_u32("height"));
  ZL_ARG(format, d.opt_u32("imageFormat"));
  ZL_ARG(bgr, d.opt_flag("rgb888Bgr"));
  ZL_ARG(interval, d.opt_u64("intervalMs"));
  ZL_ARG(crop, d.opt_crop("crop"));
  ZL_ARG(playback, d.opt_path("playbackPath"));
  // The service takes an optional view, while the decoder yields an optional string. The first *
  // opens the Result and the second the optional. The view points into playback, which lives until
  // the handler ends; with no playback path it stays empty.
  std::optional<std::string_view> path;
  if (*playback) path = **playback;
  reply(inv, tft_start_native_mp4_send(inv.app, *serial, *file, *rotate, *fps, *width, *height, *format, *bgr,
                                       *interval, *crop, path));
}
// Takes the file, rotation, crop and playback path alone. Size, image format, rate and interval
// are arguments of the start command and cannot be given here.
void cmd_tft_switch_native_mp4(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(file, d.path("fileName"));
  ZL_ARG(rotate, d.opt_u32("paintRotate"));
  ZL_ARG(crop, d.opt_crop("crop"));
  ZL_ARG(playback, d.opt_path("playbackPath"));
  std::optional<std::string_view> path;
  if (*playback) path = **playback;
  reply(inv, tft_switch_native_mp4(*serial, *file, *rotate, *crop, path));
}
void cmd_tft_set_native_mp4_crop(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  // The crop is required here, unlike in the start and switch commands, where leaving it out is
  // allowed.
  ZL_ARG(crop, d.crop("crop"));
  reply(inv, tft_set_native_mp4_crop(*serial, *crop));
}
void cmd_tft_set_native_mp4_widget_patches(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(patches, d.patches("patches"));
  reply(inv, tft_set_native_mp4_widget_patches(*serial, *patches));
}
void cmd_tft_get_native_mp4_preview_frame(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  auto preview = tft_get_native_mp4_preview_frame(*serial);
  if (!preview) return inv.resolver->reject(preview.error()), void();
  // Having no preview, or one without a picture, is a normal state and answers null; only a failed
  // call is rejected. Both tests must come before p.jpeg is dereferenced below.
  if (!*preview || !(*preview)->jpeg) return inv.resolver->resolve(nullptr), void();
  const auto& p = **preview;
  // A view into the picture held by preview, which outlives its use here. With seq 5, a size of
  // 320 by 240 and the bytes FF D8, the answer is
  // {"seq":5,"width":320,"height":240,"jpeg":[255,216]}.
  const std::string_view jpeg(reinterpret_cast<const char*>(p.jpeg->data()), p.jpeg->size());
  // Keys in the record's order; the picture written directly as numbers.
  inv.resolver->resolve_json(fmt::format(R"({{"seq":{},"width":{},"height":{},"jpeg":{}}})", p.seq, p.width,
                                         p.height, byte_list_json(jpeg)));
}
void cmd_tft_set_native_mp4_preview_enabled(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(enabled, d.flag("enabled"));
  reply(inv, tft_set_native_mp4_preview_enabled(*serial, *enabled));
}
void cmd_tft_stop_native_mp4_send(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  reply(inv, tft_stop_native_mp4_send(*serial));
}

// ---- device access (background) ----

void cmd_get_winusb_devices(Invocation&& inv) { reply(inv, list_winusb_devices()); }
void cmd_connect_winusb_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  reply(inv, connect_winusb_device(*serial));
}
void cmd_disconnect_winusb_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  reply(inv, disconnect_winusb_device(*serial));
}
// Shared by the two WinUSB write commands: of the whole write outcome, the caller is told only the
// byte count.
void answer_write(Invocation& inv, const Result<WriteOutcome>& r) {
  if (r)
    inv.resolver->resolve(Json(r->bytes));
  else
    inv.resolver->reject(r.error());
}
// Writes to the default out endpoint; the next command differs only in taking the endpoint from
// the caller. Both use the same limit, COMMAND_WRITE_LIMIT.
void cmd_write_to_winusb_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(data, d.bytes("data"));
  answer_write(inv,
               write_with_recovery(*serial, DEFAULT_OUT_ENDPOINT, byte_span(*data), COMMAND_WRITE_LIMIT));
}
void cmd_write_to_winusb_device_by_serial_with_endpoint(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(endpoint, d.u8("endpointOut"));
  ZL_ARG(data, d.bytes("data"));
  answer_write(inv, write_with_recovery(*serial, *endpoint, byte_span(*data), COMMAND_WRITE_LIMIT));
}
void cmd_scan_hid_devices(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(refresh, d.opt_flag("refresh"));
  // The manager has to be set up before it is fetched. created is looked at for its error alone,
  // and a failed setup rejects the call before any scan.
  ZL_ARG(created, init_hid_manager());
  ZL_ARG(manager, get_hid_manager());
  // An absent refresh counts as true; a caller who does not want one must pass false. The last
  // argument is what sets this command apart from the debug scan, which passes true.
  inv.resolver->resolve(Json(scan_hid(manager->api, refresh->value_or(true), false)));
}
void cmd_scan_hid_devices_debug(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(refresh, d.opt_flag("refresh"));
  ZL_ARG(created, init_hid_manager());
  ZL_ARG(manager, get_hid_manager());
  inv.resolver->resolve(Json(scan_hid(manager->api, refresh->value_or(true), true)));
}
void cmd_connect_hid_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  // Connecting sets the manager up if need be, so it does not rely on an earlier scan command.
  ZL_ARG(created, init_hid_manager());
  ZL_ARG(manager, get_hid_manager());
  reply(inv, connect_hid(*manager, *serial));
}
void cmd_disconnect_hid_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  // Unlike scan and connect, this command and the HID transfers below do not call
  // init_hid_manager; when no manager can be had, the error of get_hid_manager is the answer.
  ZL_ARG(manager, get_hid_manager());
  reply(inv, disconnect_hid(*manager, *serial));
}
void cmd_write_to_hid_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(data, d.bytes("data"));
  ZL_ARG(manager, get_hid_manager());
  reply(inv, write_hid(*manager, *serial, byte_span(*data)));
}
// Sends many reports in one call. data holds all reports end to end, lengths gives the size of
// each report, and groups says how many consecutive reports belong together. The three must agree
// exactly before anything is sent. The answer is a list of group results, so a failure to get the
// manager does not reject the call.
void cmd_write_report_groups_to_hid_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(data, d.bytes("data"));
  ZL_ARG(lengths, d.counts("lengths"));
  ZL_ARG(groups, d.counts("groups"));
  // Words these cross-argument checks like the decoder's own rejections, with the key and command
  // name. It returns void, so a check can reject and leave with a single return.
  auto refuse = [&](std::string_view key, std::string reason) {
    inv.resolver->reject(d.reject(key, reason));
  };
  // The two size caps come first, so an oversized call is refused before its reports are added up
  // or cut.
  if (data->size() > HID_GROUP_WRITE_MAX_BYTES)
    return refuse("data", fmt::format("invalid length {}, expected at most {} bytes", data->size(),
                                      HID_GROUP_WRITE_MAX_BYTES));
  if (lengths->size() > HID_GROUP_WRITE_MAX_REPORTS)
    return refuse("lengths", fmt::format("invalid length {}, expected at most {} reports", lengths->size(),
                                         HID_GROUP_WRITE_MAX_REPORTS));
  // The sum is 64 bits wide because each length may use all 32. In 32 bits, lengths 4294967295 and
  // 5 would wrap to 4 and pass as matching 4 bytes of data.
  std::uint64_t bytes = 0;
  for (auto n : *lengths) bytes += n;
  if (bytes != data->size())
    return refuse("lengths",
                  fmt::format("the report lengths add up to {} bytes, expected the {} bytes of `data`", bytes,
                              data->size()));
  // The group sizes must use up the reports exactly. As counts refuses a 0, there can be no more
  // groups than reports, which also keeps the number of groups within the report cap.
  std::uint64_t reports = 0;
  for (auto n : *groups) reports += n;
  if (reports != lengths->size())
    return refuse("groups", fmt::format("the group sizes add up to {} reports, expected the {} of `lengths`",
                                        reports, lengths->size()));

  const auto all = byte_span(*data);
  // One list of spans for each group. The spans point into data without copying, so data must stay
  // unchanged until the groups are written.
  std::vector<std::vector<std::span<const std::uint8_t>>> cut(groups->size());
  // Both positions run on across groups and are not reset for a new one. With 10 bytes, lengths 4,
  // 3, 3 and groups 2, 1, the first group gets bytes 0-3 and 4-6, and the second gets bytes 7-9.
  std::size_t offset = 0, report = 0;
  for (std::size_t g = 0; g < groups->size(); ++g) {
    for (std::uint32_t i = 0; i < (*groups)[g]; ++i, ++report) {
      // The two sum checks above keep this in bounds: report stays below the number of lengths,
      // and offset plus the length never passes the end of data.
      cut[g].push_back(all.subspan(offset, (*lengths)[report]));
      offset += (*lengths)[report];
    }
  }
  // Fetched without ZL_ARG, since a missing manager must not reject the call here: the caller gets
  // one entry for each group, with a count of 0 and the manager's error.
  auto manager = get_hid_manager();
  // Without a manager every group fails as its single write would.
  std::vector<HidGroupWrite> out =
      manager ? write_hid_groups(*manager, *serial, cut)
              : std::vector<HidGroupWrite>(cut.size(), HidGroupWrite{0, manager.error()});
  inv.resolver->resolve(Json(out));
}
void cmd_read_from_hid_device_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(size, d.usize("bufSize"));
  // The timeout is decoded as a signed number, so a negative value is accepted here and handed to
  // read_hid unchanged.
  ZL_ARG(timeout, d.i32("timeoutMs"));
  ZL_ARG(manager, get_hid_manager());
  ZL_ARG(bytes, read_hid(*manager, *serial, *size, *timeout));
  // The bytes are written straight to JSON text, without building a Json value for each one. A
  // successful read that returns no bytes answers [].
  inv.resolver->resolve_json(byte_list_json({reinterpret_cast<const char*>(bytes->data()), bytes->size()}));
}
void cmd_get_hid_feature_report_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  // Decoded as u8, so a report id outside 0 to 255 is rejected before the device is involved.
  ZL_ARG(report, d.u8("reportId"));
  ZL_ARG(size, d.usize("bufSize"));
  ZL_ARG(manager, get_hid_manager());
  ZL_ARG(bytes, get_hid_feature_report(*manager, *serial, *report, *size));
  inv.resolver->resolve_json(byte_list_json({reinterpret_cast<const char*>(bytes->data()), bytes->size()}));
}
void cmd_send_hid_feature_report_by_serial(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(serial, d.text("serialNumber"));
  ZL_ARG(data, d.bytes("data"));
  ZL_ARG(manager, get_hid_manager());
  reply(inv, send_hid_feature_report(*manager, *serial, byte_span(*data)));
}

// ---- hardware monitoring ----

void cmd_start_hwinfo(Invocation&& inv) { reply(inv, start_hwinfo(inv.app)); }
void cmd_get_hardware_sensor_data(Invocation&& inv) { reply(inv, read_hardware_sensor_data()); }
void cmd_get_hardware_resource_names(Invocation&& inv) { reply(inv, read_hardware_summary()); }

// ---- ambient sampling ----

void cmd_start_screen_capture_full(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(rows, d.u32("rows"));
  ZL_ARG(cols, d.u32("cols"));
  // rows and cols must be present, while frequency may be left out; the capture service then
  // receives an empty optional.
  ZL_ARG(frequency, d.opt_u32("frequency"));
  reply(inv, start_screen_capture_full(*rows, *cols, *frequency));
}
void cmd_start_screen_capture_preview(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(rows, d.u32("rows"));
  ZL_ARG(cols, d.u32("cols"));
  ZL_ARG(frequency, d.opt_u32("frequency"));
  reply(inv, start_screen_capture_preview(*rows, *cols, *frequency));
}
void cmd_stop_screen_capture_preview(Invocation&& inv) { reply(inv, stop_screen_capture_preview()); }
void cmd_get_screen_colors_snapshot(Invocation&& inv) { reply(inv, get_screen_colors_snapshot()); }
void cmd_get_sampling_bounds(Invocation&& inv) { reply(inv, get_sampling_bounds()); }
void cmd_get_capture_status(Invocation&& inv) { reply(inv, get_capture_status()); }
void cmd_toggle_sampling_bounds_display(Invocation&& inv) {
  ArgDecoder d(inv);
  ZL_ARG(show, d.flag("show"));
  reply(inv, toggle_sampling_bounds_display(*show));
}
void cmd_update_sampling_bounds_display(Invocation&& inv) {
  // Repaints the overlay when it exists; never rejects.
  update_sampling_bounds_display();
  inv.resolver->resolve(nullptr);
}
void cmd_start_audio_capture(Invocation&& inv) { reply(inv, start_audio_capture()); }
void cmd_stop_audio_capture(Invocation&& inv) { reply(inv, stop_audio_capture()); }
void cmd_get_audio_spectrum(Invocation&& inv) {
  auto spectrum = get_audio_spectrum();
  if (!spectrum) return inv.resolver->reject(spectrum.error()), void();
  Json out = Json::array();
  // Each sample goes through json_f32 instead of being added as a plain float: widened to double,
  // 0.1f would read 0.10000000149011612.
  for (float v : *spectrum) out.push_back(json_f32(v));
  inv.resolver->resolve(out);
}
void cmd_get_audio_data(Invocation&& inv) {
  auto data = get_audio_data();
  if (!data) return inv.resolver->reject(data.error()), void();
  inv.resolver->resolve(audio_data_to_json(*data));
}

using R = CommandRoad;

// One row for each command: name, road, handler, failure pattern and off_main flag. The pattern is
// used for failures of a spawned run and needs one {} for the description. Rows that set off_main
// without a pattern write {} in its place, because the fields go by position. A new command needs
// its handler above and a row here, under a name not yet taken, since the lookup stops at the
// first match.
const CommandEntry COMMANDS[] = {
    {"exit_app", R::Exit, cmd_exit_app},
    {"get_install_dir", R::Wrapper, cmd_get_install_dir},
    {"read_install_file", R::Wrapper, cmd_read_install_file},
    {"write_install_file", R::Wrapper, cmd_write_install_file},
    {"read_locale_config", R::Wrapper, cmd_read_locale_config},
    {"write_locale_config", R::Wrapper, cmd_write_locale_config},
    {"read_process_priority", R::Wrapper, cmd_read_process_priority},
    {"set_process_priority", R::Wrapper, cmd_set_process_priority},
    {"read_start_minimized", R::Wrapper, cmd_read_start_minimized},
    {"write_start_minimized", R::Wrapper, cmd_write_start_minimized},
    {"check_autostart", R::Wrapper, cmd_check_autostart, {}, true},
    {"enable_autostart", R::Wrapper, cmd_enable_autostart, {}, true},
    {"disable_autostart", R::Wrapper, cmd_disable_autostart, {}, true},
    {"export_app_logs_zip", R::Wrapper, cmd_export_app_logs_zip, {}, true},
    {"notify_webview_log_attached", R::Wrapper, cmd_notify_webview_log_attached},
    {"get_winusb_devices", R::Background, cmd_get_winusb_devices, "设备扫描任务失败: {}"},
    {"connect_winusb_device_by_serial", R::Background, cmd_connect_winusb_device_by_serial,
     "连接任务失败: {}"},
    {"disconnect_winusb_device_by_serial", R::Background, cmd_disconnect_winusb_device_by_serial,
     "断开任务失败: {}"},
    {"write_to_winusb_device_by_serial", R::Background, cmd_write_to_winusb_device_by_serial,
     "序列号写入任务失败: {}"},
    {"write_to_winusb_device_by_serial_with_endpoint", R::Background,
     cmd_write_to_winusb_device_by_serial_with_endpoint, "序列号写入任务失败: {}"},
    {"scan_hid_devices", R::Background, cmd_scan_hid_devices, "HID 扫描任务失败: {}"},
    {"scan_hid_devices_debug", R::Background, cmd_scan_hid_devices_debug, "HID 调试扫描任务失败: {}"},
    {"connect_hid_device_by_serial", R::Background, cmd_connect_hid_device_by_serial, "HID 连接任务失败: {}"},
    {"disconnect_hid_device_by_serial", R::Background, cmd_disconnect_hid_device_by_serial,
     "HID 断开任务失败: {}"},
    {"write_to_hid_device_by_serial", R::Background, cmd_write_to_hid_device_by_serial,
     "HID 写入任务失败: {}"},
    {"write_report_groups_to_hid_device_by_serial", R::Background,
     cmd_write_report_groups_to_hid_device_by_serial, "HID 写入任务失败: {}"},
    {"read_from_hid_device_by_serial", R::Background, cmd_read_from_hid_device_by_serial,
     "HID 读取任务失败: {}"},
    {"get_hid_feature_report_by_serial", R::Background, cmd_get_hid_feature_report_by_serial,
     "HID 特性报告任务失败: {}"},
    {"send_hid_feature_report_by_serial", R::Background, cmd_send_hid_feature_report_by_serial,
     "HID 发送特性报告任务失败: {}"},
    {"get_gif_frame_delays", R::Wrapper, cmd_get_gif_frame_delays, {}, true},
    {"tft_write_file_bytes", R::Wrapper, cmd_tft_write_file_bytes},
    {"tft_import_theme_pack", R::Wrapper, cmd_tft_import_theme_pack, {}, true},
    {"tft_export_theme_pack", R::Wrapper, cmd_tft_export_theme_pack, {}, true},
    {"tft_encrypt_theme_asset_for_bundle", R::Wrapper, cmd_tft_encrypt_theme_asset_for_bundle, {}, true},
    {"tft_theme_media_ext", R::Wrapper, cmd_tft_theme_media_ext},
    {"tft_delete_theme_asset", R::Wrapper, cmd_tft_delete_theme_asset},
    {"tft_import_theme_asset", R::Wrapper, cmd_tft_import_theme_asset, {}, true},
    {"tft_read_theme_asset_bytes", R::Dispatcher, cmd_tft_read_theme_asset_bytes, {}, true},
    {"tft_resolve_theme_asset_path", R::Dispatcher, cmd_tft_resolve_theme_asset_path},
    {"probe_media_file", R::Background, cmd_probe_media_file, "探测任务已中断: {}"},
    {"prepare_mp4_for_playback", R::Background, cmd_prepare_mp4_for_playback, "准备视频任务已中断: {}"},
    {"tft_start_viewport_send", R::Dispatcher, cmd_tft_start_viewport_send},
    {"tft_stop_viewport_send", R::Dispatcher, cmd_tft_stop_viewport_send},
    {"tft_set_viewport_jpeg", R::Wrapper, cmd_tft_set_viewport_jpeg},
    {"tft_set_viewport_rgb565", R::Wrapper, cmd_tft_set_viewport_rgb565},
    {"tft_start_native_mp4_send", R::Dispatcher, cmd_tft_start_native_mp4_send},
    {"tft_switch_native_mp4", R::Wrapper, cmd_tft_switch_native_mp4},
    {"tft_set_native_mp4_crop", R::Wrapper, cmd_tft_set_native_mp4_crop},
    {"tft_set_native_mp4_widget_patches", R::Dispatcher, cmd_tft_set_native_mp4_widget_patches},
    {"tft_get_native_mp4_preview_frame", R::Wrapper, cmd_tft_get_native_mp4_preview_frame},
    {"tft_set_native_mp4_preview_enabled", R::Wrapper, cmd_tft_set_native_mp4_preview_enabled},
    {"tft_stop_native_mp4_send", R::Wrapper, cmd_tft_stop_native_mp4_send},
    {"start_hwinfo", R::Wrapper, cmd_start_hwinfo},
    {"get_hardware_sensor_data", R::Background, cmd_get_hardware_sensor_data, "硬件传感器查询任务失败: {}"},
    {"get_hardware_resource_names", R::Background, cmd_get_hardware_resource_names,
     "硬件名称查询任务失败: {}"},
    {"start_screen_capture_full", R::Wrapper, cmd_start_screen_capture_full},
    {"start_screen_capture_preview", R::Wrapper, cmd_start_screen_capture_preview},
    {"stop_screen_capture_preview", R::Wrapper, cmd_stop_screen_capture_preview},
    {"get_screen_colors_snapshot", R::Wrapper, cmd_get_screen_colors_snapshot},
    {"get_sampling_bounds", R::Wrapper, cmd_get_sampling_bounds},
    {"get_capture_status", R::Dispatcher, cmd_get_capture_status},
    {"toggle_sampling_bounds_display", R::Wrapper, cmd_toggle_sampling_bounds_display},
    {"update_sampling_bounds_display", R::Wrapper, cmd_update_sampling_bounds_display},
    {"start_audio_capture", R::Wrapper, cmd_start_audio_capture},
    {"stop_audio_capture", R::Wrapper, cmd_stop_audio_capture},
    {"get_audio_spectrum", R::Wrapper, cmd_get_audio_spectrum},
    {"get_audio_data", R::Dispatcher, cmd_get_audio_data},
};

// Numbers the spawned runs from 1. It is atomic so that spawns from several threads get different
// numbers, and it serves only to tell runs apart in failure messages.
std::atomic<std::uint64_t> g_task_ids{0};

// Builds the rejection for a spawned command that threw. Without a pattern the command name leads,
// as in "get_gif_frame_delays: task 7 panicked"; with one, the description replaces its {}.
std::string failure_text(const CommandEntry& entry, const std::string& description) {
  if (entry.job_failure.empty()) return fmt::format("{}: {}", entry.name, description);
  // The pattern comes from the table at run time, so fmt::runtime is needed to get past the
  // compile-time check of format strings.
  return fmt::format(fmt::runtime(entry.job_failure), description);
}

}  // namespace

// Returns once the job is handed to run_blocking; the answer comes later through the resolver.
// entry is captured by reference, so it must outlive the job, as the rows of the static table do.
void spawn_async_command(const CommandEntry& entry, Invocation&& inv) {
  // The invocation moves into shared ownership, held by the job itself, so it stays alive after
  // the caller has returned and until the handler is done with it.
  auto task = std::make_shared<Invocation>(std::move(inv));
  const std::uint64_t id = ++g_task_ids;
  run_blocking([task, &entry, id] {
    // Copied before the handler receives the invocation as an rvalue, so the catch blocks can
    // still answer whatever the handler moved out of it.
    auto resolver = task->resolver;
    try {
      entry.run(std::move(*task));
    } catch (const std::exception& e) {
      resolver->reject(
          failure_text(entry, fmt::format("task {} panicked with message \"{}\"", id, e.what())));
    } catch (...) {
      // Something thrown that is not a std::exception has no message to show, so the text stops at
      // the task number. Catching it here also keeps it from leaving the job.
      resolver->reject(failure_text(entry, fmt::format("task {} panicked", id)));
    }
  });
}

// The span covers the static table, so it stays valid for as long as the program runs.
std::span<const CommandEntry> command_table() { return COMMANDS; }

// An exact, case-sensitive match by linear search. The pointer leads into the static table and may
// be kept; an unknown name gives nullptr.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : COMMANDS)
    if (e.name == name) return &e;
  return nullptr;
}

// False means the name is unknown: inv has then not been moved from or answered, and the caller
// still has to settle it. True means the call was taken over, though a spawned one may not have
// been answered yet.
bool dispatch_command(Invocation&& inv) {
  const CommandEntry* entry = find_command(inv.command);
  if (!entry) return false;
  // The road alone does not decide the thread. export_app_logs_zip is a Wrapper row but sets
  // off_main, so it is spawned, while tft_write_file_bytes, also a Wrapper, runs right here and
  // holds up the calling thread until it is done.
  if (entry->road == CommandRoad::Background || entry->off_main) {
    spawn_async_command(*entry, std::move(inv));
    return true;
  }
  // Kept aside because inv is handed over as an rvalue on the next step, and the catch block must
  // still reach the resolver.
  auto resolver = inv.resolver;
  try {
    entry->run(std::move(inv));
  } catch (const std::exception& e) {
    // A service that throws still answers its call exactly once.
    resolver->reject(fmt::format("{}: {}", entry->name, e.what()));
  }
  return true;
}

}  // namespace zl
