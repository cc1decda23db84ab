// A throw-away install folder with resources/ffmpeg linked to the real tools,
// an application handle that records events, and clips made by ffmpeg.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/spawn.h"
#include "fakes/fake_app.h"
#include "media/mp4_playback.h"
#include "media/theme_test_support.h"

namespace zl::media_test {

namespace fs = std::filesystem;
using theme_test::write_file;

// Puts fixed options first, then the caller's input and codec arguments, then the output path,
// since ffmpeg applies options to the file named after them. -nostdin keeps it off the test's
// input and -y lets a clip be written again. A failed start or a non-zero exit throws, which ends
// the test at that point.
inline void make_clip(const fs::path& out, const std::vector<std::string>& args) {
  SpawnOptions opt;
  opt.program = "/usr/bin/ffmpeg";
  opt.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  opt.args.push_back(out.string());
  auto run = run_process(opt);
  if (!run || !run->success()) throw std::runtime_error("ffmpeg failed for " + out.string());
}

class MediaTest : public theme_test::ThemeTest {
 protected:
  void SetUp() override {
    // The base sets up install_ and root_, which the lines below build on.
    ThemeTest::SetUp();
    tools_ = install_ / "resources" / "ffmpeg";
    fs::create_directories(tools_);
    fs::create_symlink("/usr/bin/ffmpeg", tools_ / "ffmpeg.exe");
    fs::create_symlink("/usr/bin/ffprobe", tools_ / "ffprobe.exe");
    app_ = std::make_shared<test::FakeApp>(install_);
    clips_ = root_ / "clips";
    fs::create_directories(clips_);
  }

  // Replaces the ffmpeg link by a stand-in script.
  void stand_in_ffmpeg(const std::string& script) {
    // The link has to be removed first. Writing through it would aim at the real /usr/bin/ffmpeg.
    fs::remove(tools_ / "ffmpeg.exe");
    write_file(tools_ / "ffmpeg.exe", "#!/bin/sh\n" + script);
    ::chmod((tools_ / "ffmpeg.exe").c_str(), 0755);
  }

  // H.264 in yuv420p at 640x480, which playback takes without a transcode at that size.
  fs::path clip_640x480_h264() {
    fs::path p = clips_ / "fit.mp4";
    make_clip(p, {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=30", "-t", "0.5", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return p;
  }
  // Odd sides and a codec other than H.264, so preparing this clip has to run the encoder.
  fs::path clip_odd_mpeg4() {
    fs::path p = clips_ / "odd.mp4";
    make_clip(p, {"-f", "lavfi", "-i", "testsrc=size=321x241:rate=25", "-t", "1", "-c:v", "mpeg4"});
    return p;
  }
  fs::path clip_audio_only() {
    fs::path p = clips_ / "tone.m4a";
    make_clip(p, {"-f", "lavfi", "-i", "sine=duration=0.3", "-c:a", "aac"});
    return p;
  }

  // Keeps the order of recording. The percentage stays a Json value because it may be null as well
  // as a number.
  std::vector<std::pair<std::string, Json>> progress_events() {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& [name, payload] : app_->events())
      if (name == MP4_TRANSCODE_PROGRESS_EVENT)
        out.emplace_back(payload["message"].get<std::string>(), payload["percent"]);
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& [m, p] : progress_events()) out.push_back(m);
    return out;
  }

  fs::path tools_, clips_;
  std::shared_ptr<test::FakeApp> app_;
};

// Stream fields of the first video stream, as ffprobe reports them.
inline std::string video_stream_summary(const fs::path& file) {
  SpawnOptions opt;
  opt.program = "/usr/bin/ffprobe";
  // ffprobe prints the fields in its own order, not in the order asked for:
  // "h264,320,240,yuv420p,30/1" has the size before the pixel format. The file: prefix keeps an
  // odd file name from being read as an option or a protocol.
  opt.args = {"-v",  "error",         "-select_streams",
              "v:0", "-show_entries", "stream=codec_name,pix_fmt,width,height,r_frame_rate",
              "-of", "csv=p=0",       "file:" + file.string()};
  auto run = run_process(opt);
  if (!run || !run->success()) return "<ffprobe failed>";
  std::string s = run->stdout_data;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace zl::media_test
