// Tool search, path arguments and the ffprobe record, against the real
// ffprobe on clips made here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/lib.h"
#include "core/lib_commands.h"
#include "media_support.h"

namespace zl::media_test {
namespace {

TEST(MediaProbeParse, ReadsTheFieldsStrictly) {
  struct Case {
    const char* json;
    // A null pointer is a third outcome: the text parses, but duration_us must come out empty, as
    // for the durations "-1", "inf" and "nan".
    const char* expect;  // compact record, or "ERR" for the parse failure
  };
  // Duration and bit rate are read as text, width and height as JSON integers, so a bare bit_rate
  // or a quoted width is a parse failure. So are a negative width, 4294967296 (2^32, one past a
  // 32-bit value), a repeated key, trailing text and empty input. In the second row "12.5" seconds
  // becomes 12500000 microseconds, and the stream's own rate of 4000000 wins over the container's
  // 9. In the third the stream says "0", so the container's 128000 is taken.
  const Case cases[] = {
      {"{}",
       R"({"duration_us":null,"width":null,"height":null,"video_codec":null,"pixel_format":null,"audio_codec":null,"bit_rate_bps":null,"needs_avc_transcode":true})"},
      // First video stream wins, extra keys are skipped, codec case kept.
      {R"({"x":[1],"streams":[{"codec_type":"audio","codec_name":null},{"codec_type":"video","codec_name":"H264","pix_fmt":"YUVJ420P","width":640,"height":480,"bit_rate":" 4000000 ","extra":{"a":1}},{"codec_type":"video","codec_name":"vp9","width":2},{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"12.5","bit_rate":"9"}})",
       R"({"duration_us":12500000,"width":640,"height":480,"video_codec":"H264","pixel_format":"YUVJ420P","audio_codec":"aac","bit_rate_bps":4000000,"needs_avc_transcode":false})"},
      // A video stream without a codec name does not end the search.
      {R"({"streams":[{"codec_type":"video","width":1},{"codec_type":"video","codec_name":"h264","pix_fmt":"yuv420p10le","bit_rate":"0"}],"format":{"duration":"N/A","bit_rate":"128000"}})",
       R"({"duration_us":null,"width":null,"height":null,"video_codec":"h264","pixel_format":"yuv420p10le","audio_codec":null,"bit_rate_bps":128000,"needs_avc_transcode":true})"},
      {R"({"streams":[{"codec_type":"video","codec_name":"h264","bit_rate":"12.5"}],"format":{"duration":"0.000000"}})",
       R"({"duration_us":0,"width":null,"height":null,"video_codec":"h264","pixel_format":null,"audio_codec":null,"bit_rate_bps":null,"needs_avc_transcode":true})"},
      {R"({"format":{"duration":"-1"}})", nullptr},
      {R"({"format":{"duration":"inf"}})", nullptr},
      {R"({"format":{"duration":"nan"}})", nullptr},
      {R"({"format":{"bit_rate":128000}})", "ERR"},
      {R"({"streams":[{"width":"640"}]})", "ERR"},
      {R"({"streams":[{"width":-1}]})", "ERR"},
      {R"({"streams":[{"height":4294967296}]})", "ERR"},
      {R"({"format":{},"format":{}})", "ERR"},
      {R"({} x)", "ERR"},
      {"", "ERR"},
  };
  for (const auto& c : cases) {
    auto info = parse_ffprobe_output(c.json);
    // The pointer is tested first because building a std::string from null is undefined.
    if (c.expect && std::string(c.expect) == "ERR") {
      ASSERT_FALSE(info) << c.json;
      EXPECT_TRUE(info.error().starts_with("解析 ffprobe 输出失败: ")) << info.error();
    } else if (!c.expect) {
      ASSERT_TRUE(info) << c.json;
      EXPECT_FALSE(info->duration_us) << c.json;
    } else {
      ASSERT_TRUE(info) << c.json << " " << info.error();
      // Comparing the serialized text pins the key order and the explicit nulls along with the
      // values.
      EXPECT_EQ(to_json_text(media_probe_info_json(*info)), c.expect);
    }
  }
}

TEST(MediaProbeParse, CountsAndFileUrls) {
  // Zero means "not known", which lets the record parser fall back from a stream's "0" to the
  // container's rate. Blanks around the digits and a leading plus are accepted.
  // 18446744073709551616 is 2^64, one more than the result type holds, and gives nothing instead
  // of wrapping to 0.
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> counts[] = {
      {" 128000 ", 128000},
      {"+5", 5},
      {"0", std::nullopt},
      {"N/A", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [text, want] : counts) EXPECT_EQ(parse_probe_count(text), want) << text.value_or("<none>");

  const std::pair<const char*, const char*> urls[] = {{"file:///tmp/clips/a.mp4", "/tmp/clips/a.mp4"},
                                                      {"file:/tmp/a.mp4", "/tmp/a.mp4"},
                                                      {"FILE:///tmp/a.mp4", "FILE:///tmp/a.mp4"},
                                                      {"  file:///tmp/a%20b.mp4 ", "/tmp/a%20b.mp4"},
                                                      {"file:C:\\clips\\a.mp4", "C:\\clips\\a.mp4"},
                                                      {"file://host/share/a.mp4", "/host/share/a.mp4"},
                                                      {" /tmp/a.mp4\t", "/tmp/a.mp4"}};
  for (const auto& [in, out] : urls) EXPECT_EQ(strip_file_url_prefix(in), out) << in;

  // Quotes, backslashes and the newline are escaped, so the quoted path stays on one line.
  EXPECT_EQ(quoted_path_text("/a \"b\"\\c\n"), R"("/a \"b\"\\c\n")");
}

using MediaProbe = MediaTest;

// resources/ffmpeg is searched before ffmpeg directly below the resource root. The second place is
// filled first to show the fall-through; filling the first one then has to change the answer,
// which also shows that an earlier result is not held on to.
TEST_F(MediaProbe, ToolSearchOrder) {
  // This handle points away from install_, where SetUp has already linked the tools and the first
  // lookup would succeed.
  auto app = std::make_shared<test::FakeApp>(root_ / "res");
  const fs::path first = root_ / "res" / "resources" / "ffmpeg" / "ffprobe.exe";
  const fs::path second = root_ / "res" / "ffmpeg" / "ffprobe.exe";
  auto missing = resolve_bundled_tool(app, "ffprobe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "未找到随包组件 ffprobe.exe。请将 ffprobe.exe 置于应用 resources/ffmpeg/ 目录（开发构建对应 "
            "src-hostapp/resources/ffmpeg/）。");
  fs::create_directories(first);  // a folder of that name does not count
  write_file(second, "x");
  EXPECT_EQ(resolve_bundled_tool(app, "ffprobe").value_or(""), second);
  // The folder has to go before a file can take the same name.
  fs::remove(first);
  write_file(first, "x");
  EXPECT_EQ(resolve_bundled_tool(app, "ffprobe").value_or(""), first);
  EXPECT_FALSE(resolve_bundled_tool(nullptr, "ffprobe"));
}

TEST_F(MediaProbe, RealClips) {
  auto video = probe_media(app_, clip_640x480_h264());
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->width, 640u);
  EXPECT_EQ(video->height, 480u);
  EXPECT_EQ(video->video_codec, "h264");
  EXPECT_EQ(video->pixel_format, "yuv420p");
  EXPECT_FALSE(video->needs_avc_transcode);
  ASSERT_TRUE(video->duration_us);
  // Half a second is 500000 microseconds. The tolerance of 50000 is one and a half frames at 30
  // frames per second, enough for container rounding.
  EXPECT_NEAR(static_cast<double>(*video->duration_us), 500000.0, 50000.0);

  auto audio = probe_media(app_, clip_audio_only());
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_FALSE(audio->width);
  EXPECT_FALSE(audio->video_codec);
  EXPECT_EQ(audio->audio_codec, "aac");
  // The flag is also set when there is no picture at all, so it does not by itself mean that a
  // transcode would work. Callers have to look at video_codec as well.
  EXPECT_TRUE(audio->needs_avc_transcode);

  // A name that looks like an option or a protocol still names a local file.
  const fs::path tricky = clips_ / "-i.mp4";
  // fit.mp4 was written by clip_640x480_h264() at the top of this test, so the copies here depend
  // on that call.
  fs::copy_file(clips_ / "fit.mp4", tricky);
  // The working directory is shared by the whole process. It moves to clips_ so that the names
  // reach the probe bare; a leading folder would hide the dash and the "http:". It is put back
  // before the next step.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(clips_);
  auto dashed = probe_media(app_, "-i.mp4");
  ASSERT_TRUE(dashed) << dashed.error();
  EXPECT_EQ(dashed->width, 640u);
  // A folder really called "http:" makes http:/x.mp4 a valid relative path.
  fs::create_directories(clips_ / "http:");
  fs::copy_file(clips_ / "fit.mp4", clips_ / "http:" / "x.mp4");
  EXPECT_TRUE(probe_media(app_, "http:/x.mp4")) << "relative path taken as a URL";
  fs::current_path(old_cwd);

  write_file(clips_ / "junk.mp4", "not a video at all");
  auto junk = probe_media(app_, clips_ / "junk.mp4");
  ASSERT_FALSE(junk);
  // Here the tool is found and started but rejects the content, so the error carries the probing
  // prefix and not the missing-tool text.
  EXPECT_TRUE(junk.error().starts_with("ffprobe 探测失败: ")) << junk.error();
}

// Mailbox between the resolver, which may run on another thread, and the waiting test. `mutex`
// guards `got`.
struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InvokeAnswer> got;
  // The predicate is tested before the first sleep, so an answer that came before this call is not
  // missed. After 30 seconds without one the result is false.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); });
  }
};

// Sends a command through the real dispatcher and turns its asynchronous answer into a return
// value. A timeout records a failure and gives back a default InvokeAnswer, so the caller's own
// checks still have something to look at.
InvokeAnswer call(const std::string& command, const Json& args, const AppHandlePtr& app) {
  // The resolver's lambda holds a share of this, so an answer that arrives after the timeout still
  // finds a live mailbox.
  auto answers = std::make_shared<Answers>();
  auto inv = make_invocation(command, to_json_text(args), "application/json", "", "");
  EXPECT_TRUE(inv.has_value());
  inv->app = app;
  inv->resolver = std::make_shared<InvokeResolver>([answers](InvokeAnswer a) {
    std::lock_guard<std::mutex> lock(answers->mutex);
    answers->got.push_back(std::move(a));
    answers->cv.notify_all();
  });
  // The invocation is moved away here, so its app and resolver have to be set before this line.
  EXPECT_TRUE(dispatch_command(std::move(*inv)));
  EXPECT_TRUE(answers->wait());
  return answers->got.empty() ? InvokeAnswer{} : answers->got[0];
}

TEST_F(MediaProbe, ProbeCommand) {
  const fs::path clip = clip_640x480_h264();
  auto ok = call("probe_media_file", {{"path", "file://" + clip.string()}}, app_);
  ASSERT_TRUE(ok.ok) << ok.body;
  auto record = parse_json(ok.body);
  ASSERT_TRUE(record);
  // Unknown values are sent as null and not dropped, so the record has its full eight keys even
  // for this clip without sound.
  EXPECT_EQ(record->size(), 8u);
  EXPECT_EQ((*record)["width"], 640);
  EXPECT_TRUE((*record)["audio_codec"].is_null());

  // The folder exists, so this shows that existence is not enough: the path has to open as a file.
  auto folder = call("probe_media_file", {{"path", clips_.string()}}, app_);
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.body, "找不到或无法作为文件打开: \"" + clips_.string() + "\"");

  auto missing_key = call("probe_media_file", Json::object(), app_);
  EXPECT_FALSE(missing_key.ok);
  EXPECT_NE(missing_key.body.find("invalid args `path` for command `probe_media_file`"), std::string::npos);

  // The tool stays gone for the rest of the test.
  fs::remove(tools_ / "ffprobe.exe");
  auto no_tool = call("probe_media_file", {{"path", clip.string()}}, app_);
  EXPECT_FALSE(no_tool.ok);
  EXPECT_NE(no_tool.body.find("未找到随包组件 ffprobe.exe"), std::string::npos) << no_tool.body;

  // ffprobe is already missing, yet the error names targetWidth: arguments are checked before a
  // tool is looked for.
  auto bad_width = call("prepare_mp4_for_playback", {{"path", clip.string()}, {"targetWidth", -1}}, app_);
  EXPECT_FALSE(bad_width.ok);
  EXPECT_NE(bad_width.body.find("invalid args `targetWidth`"), std::string::npos) << bad_width.body;
}

}  // namespace
}  // namespace zl::media_test
