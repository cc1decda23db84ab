// The transcode cache and clip preparation against the real ffmpeg, and the
// failure roads through stand-in tools.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/fs.h"
#include "media_support.h"

namespace zl::media_test {
namespace {

TEST(TranscodeRules, BitRateFilterAndEntryName) {
  // The rate follows the area between a floor of 10,000,000 and a ceiling of 36,000,000. 1280 x
  // 720 x 27 is 24,883,200; by the same factor 640 x 480 would give 8,294,400 and is lifted to the
  // floor. With two UINT32_MAX sides that product no longer fits 64 bits, and the answer must
  // still be the ceiling and not a wrapped number.
  EXPECT_EQ(transcode_bitrate(640, 480), 10'000'000u);
  EXPECT_EQ(transcode_bitrate(320, 240), 10'000'000u);
  EXPECT_EQ(transcode_bitrate(1280, 720), 24'883'200u);
  EXPECT_EQ(transcode_bitrate(3840, 2160), 36'000'000u);
  EXPECT_EQ(transcode_bitrate(UINT32_MAX, UINT32_MAX), 36'000'000u);
  // Scaling with "increase" covers the target and the crop cuts what hangs over, so the picture
  // fills the frame without bars.
  EXPECT_EQ(
      transcode_filter_graph(480, 480),
      "fps=30,scale=480:480:force_original_aspect_ratio=increase:force_divisible_by=2:flags=lanczos,crop=480:"
      "480,format=yuv420p");
  const KeyFileMeta meta{1234, static_cast<U128>(1'700'000'000'000'000'000ull)};
  const std::string name = transcode_cache_file_name("/a/b.mp4", meta, 640, 480);
  // Sixteen hex digits and ".mp4".
  EXPECT_EQ(name.size(), 20u);
  EXPECT_TRUE(name.ends_with(".mp4"));
  EXPECT_EQ(name, transcode_cache_file_name("/a/b.mp4", meta, 640, 480));
  // One nanosecond more in the modification time must give another name, otherwise an edited
  // source would be answered with its old transcode. The same holds for another target size below.
  EXPECT_NE(name, transcode_cache_file_name("/a/b.mp4", {1234, meta.mtime_ns + 1}, 640, 480));
  EXPECT_NE(name, transcode_cache_file_name("/a/b.mp4", meta, 320, 240));
  // FNV-1a 64 over the documented byte string.
  std::string key = std::string("k") + '\0' + std::string(24, '\0') +
                    "v13_avc_x264_fast_crf12_lanczos_cover_r30_exact2x2_br10000000";
  // The hash is worked out again from a literal key, because a change in the key's layout would
  // silently orphan the entries already in a cache. The 24 zero bytes are the two zeros of {0, 0}.
  // The settings text holds the target size and the bit rate, here 2x2 at the floor of 10000000.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  EXPECT_EQ(transcode_cache_file_name("k", {0, 0}, 2, 2), fmt::format("{:016x}.mp4", h));

  // Sizes go down to an even number but not below 2: 641 gives 640, 3 gives 2, and 0 and 1 are
  // lifted to 2. yuv420p halves the colour planes in both directions, so odd sides do not fit it.
  // Without a size the second argument is used.
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> dims[] = {
      {641, 640}, {1, 2}, {0, 2}, {3, 2}, {std::nullopt, 640}, {481, 480}};
  for (const auto& [in, out] : dims) EXPECT_EQ(clip_target_dimension(in, 640), out);
}

TEST(TranscodeRules, ProgressParsing) {
  struct Case {
    std::string text;
    // Known length of the clip in microseconds, if there is one.
    std::optional<std::uint64_t> hint;
    std::optional<double> want;
  };
  // The last readable out_time_us counts, so a later N/A does not wipe it out: 1000000 of 10000000
  // is 10 percent. 20000000 of 10000000 would be 200 and is held at 99.9, which leaves 100 to the
  // finished event. A hint of 0 gives nothing instead of a division by zero. Without a hint the
  // text's own duration serves: "12" is taken as microseconds, so 6 is half of it, while "12.0" is
  // taken as seconds, so 6000000 is half.
  const Case cases[] = {
      {"frame=1\nout_time_us=5000000\nprogress=continue\n", 10'000'000, 50.0},
      {"out_time_us=1000000\r\nout_time_us=N/A\r\n", 10'000'000, 10.0},
      {"out_time_us=N/A\n", 10'000'000, std::nullopt},
      {"out_time_us=20000000\n", 10'000'000, 99.9},
      {"out_time_us=5\n", 0, std::nullopt},
      {"out_time_us=5\n", std::nullopt, std::nullopt},
      {"duration=12\nout_time_us=6", std::nullopt, 50.0},
      {"duration=12.0\nout_time_us=6000000", std::nullopt, 50.0},
      {"out_time_us=-5\n", 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ffmpeg_progress(c.text, c.hint), c.want) << c.text;
}

using Transcode = MediaTest;

TEST_F(Transcode, PreparesOnceThenHitsTheCache) {
  const fs::path clip = clip_odd_mpeg4();
  // The requested height of 241 is rounded down, hence the 240 in the summary below.
  auto first = prepare_mp4_for_playback(app_, "file://" + clip.string(), 320, 241);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(fs::path(*first).parent_path(), builtin_dir());
  EXPECT_EQ(video_stream_summary(*first), "h264,320,240,yuv420p,30/1");
  for (const auto& e : fs::directory_iterator(builtin_dir()))
    EXPECT_FALSE(part_file_writer(e.path().filename().native())) << e.path();

  auto events = progress_events();
  // The number of updates depends on how fast the encoder runs, so just the two ends are fixed.
  // What lies between is held to a rule: a percentage there may be null, but a number has to stay
  // below 100.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().first, "themesMp4Transcoding");
  EXPECT_EQ(events.front().second, 0.0);
  EXPECT_EQ(events.back().first, "themesMp4TranscodeDone");
  EXPECT_EQ(events.back().second, 100.0);
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "themesMp4Transcoding");
    if (events[i].second.is_number()) {
      EXPECT_LT(events[i].second.get<double>(), 100.0);
    }
  }

  // Both progress files are gone.
  for (auto& e : fs::recursive_directory_iterator(tmp_))
    EXPECT_EQ(e.path().filename().string().find("vrdk_ffprog_"), std::string::npos) << e.path();

  // The same clip is now named by a plain path and not a file URL, and it has to lead to the same
  // entry. One single new event shows that no transcode was started.
  auto before = app_->events().size();
  auto again = prepare_mp4_for_playback(app_, clip.string(), 320, 241);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  auto after = app_->events();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(to_json_text(after.back().second), R"({"percent":100.0,"message":"themesMp4CacheHit"})");
}

TEST_F(Transcode, AFittingClipIsUsedAsItIs) {
  const fs::path clip = clip_640x480_h264();
  auto ready = prepare_mp4_for_playback(app_, clip.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(ready) << ready.error();
  // Without target sizes the clip's own are used. It already fits, so the answer is the source
  // itself, in canonical form, and not a cache entry.
  EXPECT_EQ(*ready, fs::canonical(clip).string());
  EXPECT_EQ(messages(), std::vector<std::string>{"themesMp4Ready"});

  // Inside a development source images folder it is handed out as a copy.
  const fs::path dev = clips_ / "SRC" / "Assets" / "images" / "fit.mp4";
  fs::create_directories(dev.parent_path());
  fs::copy_file(clip, dev);
  auto copied = prepare_mp4_for_playback(app_, dev.string(), 640, 480);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(fs::path(*copied).parent_path().filename(), THEME_MP4_COPY_DIR);
  // Equal bytes show a copy and not a new encode.
  EXPECT_EQ(theme_test::read_file(*copied), theme_test::read_file(clip));

  // Two rows more than the clip has are enough to force a transcode, and the result has exactly
  // the requested size.
  auto taller = prepare_mp4_for_playback(app_, clip.string(), 640, 482);
  ASSERT_TRUE(taller) << taller.error();
  EXPECT_EQ(video_stream_summary(*taller), "h264,640,482,yuv420p,30/1");
}

TEST_F(Transcode, AudioOnlyAndMissingFiles) {
  auto audio = prepare_mp4_for_playback(app_, clip_audio_only().string(), 640, 480);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), NOT_A_VIDEO_TEXT);
  // The refusal comes before the first progress event, so nobody listening is left with a
  // transcode that was announced but does not end.
  EXPECT_TRUE(app_->events().empty());

  // Blanks are trimmed first, so a name made of blanks counts as empty.
  auto empty_name = prepare_theme_clip_by_name(app_, "   ", 640, 480);
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error(), "主题文件名为空");
}

// Both threads want the same entry. The later one has to wait for the other and then find the
// finished file, which shows as one done event and one cache hit. Two done events would mean that
// the clip was encoded twice.
TEST_F(Transcode, TwoPreparationsAtOnceTranscodeOnce) {
  const fs::path clip = clip_odd_mpeg4();
  // Each thread fills its own result, and both are read after the joins, so no lock is needed.
  Result<std::string> a, b;
  std::thread t1([&] { a = prepare_mp4_for_playback(app_, clip.string(), 240, 240); });
  std::thread t2([&] { b = prepare_mp4_for_playback(app_, clip.string(), 240, 240); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(video_stream_summary(*a), "h264,240,240,yuv420p,30/1");
  auto msgs = messages();
  // The message is repeated with progress updates, so its count has no fixed value.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "themesMp4Transcoding") >= 1, true);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "themesMp4TranscodeDone"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "themesMp4CacheHit"), 1);
}

TEST_F(Transcode, FallsBackToTheSystemEncoder) {
  const fs::path clip = clip_odd_mpeg4();
  // libx264 is refused; the system encoder's run is served by libx264.
  stand_in_ffmpeg(
      "for a in \"$@\"; do [ \"$a\" = libx264 ] && { echo 'Unknown encoder libx264' >&2; exit 1; }; done\n"
      "for a in \"$@\"; do shift; [ \"$a\" = h264_mf ] && a=libx264; set -- \"$@\" \"$a\"; done\n"
      "exec /usr/bin/ffmpeg \"$@\"\n");
  // The script's first loop exits with 1 as soon as it meets libx264. The second takes one
  // argument off the front and appends it at the back in each turn, which keeps the order while
  // h264_mf is replaced by libx264.
  auto done = prepare_mp4_for_playback(app_, clip.string(), 160, 120);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(video_stream_summary(*done), "h264,160,120,yuv420p,30/1");
  auto events = progress_events();
  // Repeats of a message are folded into one, because their number varies. What remains is the
  // order of the stages.
  std::vector<std::string> order;
  for (auto& [m, p] : events)
    if (order.empty() || order.back() != m) order.push_back(m);
  EXPECT_EQ(order, (std::vector<std::string>{"themesMp4Transcoding", "themesMp4FallbackEncoder",
                                             "themesMp4TranscodingSystem", "themesMp4TranscodeDone"}));
  for (auto& [m, p] : events)
    if (m == "themesMp4FallbackEncoder") {
      // The change of encoder has no progress to report, so its percentage is null and not 0.
      EXPECT_TRUE(p.is_null());
    }
}

TEST_F(Transcode, FailuresLeaveNoEntry) {
  const fs::path clip = clip_odd_mpeg4();
  stand_in_ffmpeg("exit 1\n");
  auto failed = prepare_mp4_for_playback(app_, clip.string(), 160, 120);
  ASSERT_FALSE(failed);
  // The script fails both encoders in the same way, so the error has to list both attempts in
  // order and say that stderr was empty.
  EXPECT_EQ(failed.error(),
            "视频转码失败（已尝试 libx264 与 h264_mf）。libx264：ffmpeg 退出码 Some(1)：(无 stderr "
            "输出)；h264_mf：ffmpeg "
            "退出码 Some(1)：(无 stderr 输出)");
  // A leftover .mp4 here could be taken for a finished entry by the next preparation.
  for (auto& e : fs::directory_iterator(builtin_dir()))
    EXPECT_FALSE(e.path().extension() == ".mp4") << e.path();

  // A program that cannot be started.
  auto missing = run_ffmpeg_transcode(app_, root_ / "no-such-ffmpeg", clip, root_ / "out.mp4", std::nullopt,
                                      false, transcode_filter_graph(2, 2), 1);
  ASSERT_FALSE(missing);
  // The program path is handed over directly, past the tool search, so this error comes from the
  // start itself.
  EXPECT_TRUE(missing.error().starts_with("无法启动 ffmpeg: ")) << missing.error();

  // An empty result is not committed.
  stand_in_ffmpeg("for a in \"$@\"; do out=$a; done\n: > \"${out#file:}\"\n");
  // The script takes its last argument as the output, strips file: from it, creates an empty file
  // and exits with 0. A clean exit is therefore not enough: the result has to contain something.
  auto empty = prepare_mp4_for_playback(app_, clip.string(), 100, 100);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "转码结果为空");
}

// Two frames of a clip, the second `gap` seconds after the first: a file of
// about a kilobyte that claims as long as the gap.
fs::path clip_two_frames_apart(const fs::path& dir, const std::string& gap) {
  make_clip(dir / "a.png", {"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1"});
  make_clip(dir / "b.png", {"-f", "lavfi", "-i", "color=blue:s=64x48", "-frames:v", "1"});
  // The list gives a.png a duration of `gap` seconds, which puts b.png that far in. Its names are
  // relative to the list's own folder. The gap is part of the file names, so two such clips can
  // share a folder.
  const fs::path list = dir / ("list-" + gap + ".txt");
  write_file(list, "file 'a.png'\nduration " + gap + "\nfile 'b.png'\n");
  const fs::path clip = dir / ("apart-" + gap + ".mp4");
  // Passthrough keeps the two frames as they are. A constant frame rate would fill the gap with
  // copies and make the file large.
  make_clip(clip,
            {"-f", "concat", "-safe", "0", "-i", list.string(), "-fps_mode", "passthrough", "-c:v", "mpeg4"});
  return clip;
}

TEST_F(Transcode, AClipThatClaimsTenHoursIsNotConverted) {
  const fs::path clip = clip_two_frames_apart(clips_, "36000");
  auto info = probe_media(app_, clip);
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->duration_us);
  // 36000 seconds are 36,000,000,000 microseconds, sixty times the limit of ten minutes. The file
  // stays below 4096 bytes all the same, so its size gives no warning: at 30 frames per second the
  // encoder would have 1,080,000 frames to write.
  EXPECT_GE(*info->duration_us, 36'000'000'000u);
  EXPECT_LT(fs::file_size(clip), 4096u);

  // Refused by its claimed length before ffmpeg starts.
  auto refused = prepare_mp4_for_playback(app_, clip.string(), 64, 48);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "视频过长：主题视频最长 10 分钟，此视频长 10:00:00，未转码");
  // This is the sole message; no transcode was announced before it.
  EXPECT_EQ(messages(), std::vector<std::string>{TRANSCODE_TOO_LONG_MESSAGE});

  // A length not known beforehand: ffmpeg stops one frame past ten minutes,
  // and what it wrote is not kept.
  const size_t before = messages().size();
  const fs::path entry = builtin_dir() / "00000000000000aa.mp4";
  // The absent duration leaves the check beforehand nothing to go by, so the limit has to take
  // effect while ffmpeg runs.
  auto stopped = transcode_into_cache(app_, clip, entry, std::nullopt, 32, 32);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "视频过长：主题视频最长 10 分钟，此视频超过 10 分钟，已停止转码");
  auto msgs = messages();
  // messages() goes back to the start of the test, so those from the first refusal are cut off.
  msgs.erase(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "themesMp4Transcoding");
  EXPECT_EQ(msgs.back(), TRANSCODE_TOO_LONG_MESSAGE);
  // Running over the limit is a verdict on the clip and not on the encoder, so the second encoder
  // is not tried; it would meet the same limit.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "themesMp4FallbackEncoder"), 0);
  // Here the folder has to be empty, which covers partly written files as well as finished
  // entries.
  for (const auto& e : fs::directory_iterator(builtin_dir())) ADD_FAILURE() << "left behind: " << e.path();

  // Just under the limit it is converted whole.
  const fs::path nearly = clip_two_frames_apart(clips_, "599");
  auto done = prepare_mp4_for_playback(app_, nearly.string(), 32, 32);
  ASSERT_TRUE(done) << done.error();
  auto kept = probe_media(app_, *done);
  ASSERT_TRUE(kept && kept->duration_us) << (kept ? "no duration" : kept.error());
  // One second of slack below the 599 seconds of the source; a result cut off early would fall
  // under it.
  EXPECT_GT(*kept->duration_us, 598'000'000u);
}

TEST_F(Transcode, UnwritableInstallCacheFallsBack) {
  // A plain file in the folder's place blocks the cache even for root, whom permission bits would
  // not stop.
  fs::create_directories(builtin_dir().parent_path());
  write_file(builtin_dir(), "a file where the folder should be");
  const char* old = std::getenv("XDG_CACHE_HOME");
  // The value is copied because setenv() may invalidate the pointer from getenv(). An empty
  // optional remembers that the variable was not set, which is not the same as set to nothing.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (root_ / "xdg").c_str(), 1);
  auto entry = transcode_cache_path(app_, root_, {1, 2}, 640, 480);
  // The variable is restored before the first assertion, so a failure cannot carry the changed
  // cache folder into later tests.
  if (saved)
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->parent_path(), root_ / "xdg" / "io.zephyrline" / TRANSCODE_CACHE_FALLBACK_DIR);
}

}  // namespace
}  // namespace zl::media_test
