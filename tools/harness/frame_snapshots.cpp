/*
 * Keeps a PNG of the last frame of each simulated device in a directory, refreshed by a background
 * thread. Each pass of run() calls write_changed(), which skips frames already handled and sends
 * the others through picture_of_frame(), encode_png_rgb() and atomic_write_file(). The counters
 * asked_ and looked_, guarded by mutex_, let flush() wait for a pass that began after its call.
 * The destructor stops the thread and joins it.
 */
#include "frame_snapshots.h"

#include <png.h>
#include <pthread.h>

#include <csetjmp>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "tft/tft_image.h"

namespace zl {

namespace {

constexpr std::uint32_t FRAME_RGB565 = 1;
constexpr std::uint32_t FRAME_RGB888 = 2;
constexpr std::uint32_t FRAME_JPEG = 3;

struct PngFailure {
  std::string text;
};

// libpng's default would print and abort; keep the text and jump back.
[[noreturn]] void png_error_to_failure(png_structp png, png_const_charp message) {
  if (auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png)))
    failure->text = message ? message : "PNG error";
  // libpng requires that an error handler never returns, so control leaves by the jump to the
  // setjmp in encode_png_rgb().
  png_longjmp(png, 1);
}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

Result<ShownPicture> picture_of_frame(const SimFrame& frame, bool panel_bgr) {
  ShownPicture picture{frame.width, frame.height, {}};
  // Widened before multiplying, so that a large width times height does not wrap at 32 bits and
  // pass the size checks below.
  const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  switch (frame.type) {
    case FRAME_RGB565: {
      if (frame.payload.size() != pixels * 2)
        return fail(fmt::format("RGB565 frame of {} bytes for {} x {}", frame.payload.size(), frame.width,
                                frame.height));
      picture.rgb.resize(pixels * 3);
      for (std::uint64_t i = 0; i < pixels; ++i) {
        // The low byte comes first: bytes 00 F8 give 0xF800, which is red 31, green 0, blue 0.
        const unsigned v = frame.payload[2 * i] | (unsigned{frame.payload[2 * i + 1]} << 8);
        const unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // The top bits are repeated in the freed low bits so that full scale stays full scale: 31
        // becomes 248 + 7 = 255, where a plain shift would stop at 248. Green 63 becomes 252 + 3 =
        // 255.
        picture.rgb[3 * i] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
        picture.rgb[3 * i + 1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
        picture.rgb[3 * i + 2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
      }
      return picture;
    }
    case FRAME_RGB888: {
      if (frame.payload.size() != pixels * 3)
        return fail(fmt::format("RGB888 frame of {} bytes for {} x {}", frame.payload.size(), frame.width,
                                frame.height));
      picture.rgb = frame.payload;
      // panel_bgr matters for this type alone; the other two ignore it.
      if (panel_bgr) swap_rb_in_place(picture.rgb);
      return picture;
    }
    case FRAME_JPEG: {
      auto size = decode_jpeg_pixels(ByteView(frame.payload.data(), frame.payload.size()), PixelLayout::Rgb,
                                     picture.rgb);
      if (!size) return fail(size.error());
      // The decoded size replaces the one from the frame header, so that width and height match
      // the bytes in rgb.
      picture.width = size->width;
      picture.height = size->height;
      return picture;
    }
    default:
      return fail(fmt::format("unknown frame type {}", frame.type));
  }
}

Result<std::string> encode_png_rgb(const ShownPicture& picture) {
  // The exact size check keeps the row pointers below inside the buffer.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgb.size() != std::uint64_t{picture.width} * picture.height * 3)
    return fail("no picture to encode");
  std::string out;
  PngFailure failure;
  // &failure is what png_error_to_failure() gets back as its error pointer; warnings are dropped.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_error_to_failure,
                                            [](png_structp, png_const_charp) {});
  if (!png) return fail("cannot start a PNG");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot start a PNG");
  }
  // libpng reports errors by jumping back here; nothing with a destructor is
  // made between this point and the last libpng call.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(failure.text.empty() ? std::string("PNG error") : failure.text);
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  // Speed over size: these files are rewritten several times a second.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    png_write_row(png, picture.rgb.data() + std::size_t{y} * picture.width * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string snapshot_file_name(const SimUsbDevice& device) {
  // Characters outside the plain set become %XX, so "a/b" gives "a%2Fb.png" and cannot name
  // another directory. A leading dot is escaped too, and so is "%" itself, which keeps different
  // serials from ending up with the same name.
  const std::string base = device.spec().serial_number.value_or(device.instance_path());
  std::string name;
  for (unsigned char c : base) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !name.empty());
    if (plain)
      name += static_cast<char>(c);
    else
      name += fmt::format("%{:02X}", c);
  }
  return name + ".png";
}

FrameSnapshotWriter::FrameSnapshotWriter(std::filesystem::path dir, std::shared_ptr<SimUsbBackend> bus,
                                         std::chrono::milliseconds period)
    : dir_(std::move(dir)), bus_(std::move(bus)), period_(period) {
  // Started in the body, once the members run() uses have been constructed.
  thread_ = std::thread([this] { run(); });
}

FrameSnapshotWriter::~FrameSnapshotWriter() {
  {
    // Set under the mutex so that the thread cannot check its wait condition, miss the change and
    // then sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FrameSnapshotWriter::write_changed() {
  for (const auto& device : bus_->devices()) {
    auto frame = device->last_frame();
    if (!frame) continue;
    const std::string name = snapshot_file_name(*device);
    // Sequence and payload hash must both match for a frame to count as already handled.
    const auto mark = std::pair{frame->sequence, frame->payload_hash};
    auto it = written_.find(name);
    if (it != written_.end() && it->second == mark) continue;
    // Noted before the conversion, so a frame that fails is reported once and not on every pass;
    // the next try comes with a different frame.
    written_[name] = mark;
    auto picture = picture_of_frame(*frame, device->spec().rgb888_bgr);
    // An error from any step is carried along to the single message below, and the loop goes on
    // with the next device.
    auto png = picture ? encode_png_rgb(*picture) : Result<std::string>(fail(picture.error()));
    Status saved = png ? atomic_write_file(dir_ / name, *png) : Status(fail(png.error()));
    if (!saved)
      std::fprintf(stderr, "zephyrline-harness: frame of %s not saved: %s\n", name.c_str(), saved.error().c_str());
  }
}

void FrameSnapshotWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return;
  // The ticket is answered only by a pass that read asked_ after this increment. A pass already
  // under way may have gone past a device whose frame has since changed, so it does not count.
  const std::uint64_t ticket = ++asked_;
  wake_.notify_all();
  looked_cv_.wait(lock, [&] { return looked_ >= ticket || stopping_; });
}

void FrameSnapshotWriter::run() {
  pthread_setname_np(pthread_self(), "sim-snapshots");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Read before the pass starts: if asked_ goes from 3 to 4 during the pass, looked_ becomes 3
    // and the caller with ticket 4 keeps waiting.
    const std::uint64_t answering = asked_;
    // Unlocked during the pass so that flush() and the destructor need not wait for file writes to
    // take the mutex.
    lock.unlock();
    write_changed();
    lock.lock();
    looked_ = answering;
    looked_cv_.notify_all();
    // A request that came in during the pass makes the condition true at once, so the next pass
    // starts without waiting out the period.
    wake_.wait_for(lock, period_, [&] { return stopping_ || asked_ > looked_; });
  }
  // The destructor notifies wake_ only; this wakes callers still in flush() so that they see
  // stopping_.
  looked_cv_.notify_all();
}

}  // namespace zl
