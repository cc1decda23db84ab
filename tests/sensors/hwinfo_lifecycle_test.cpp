// The production binder against the stand-in SDK: start, the load errors,
// the once-only failure report and shutdown, the held file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hwinfo_support.h"

namespace zl {
namespace {

using namespace zl::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// An init_result of 0 lets SDK initialisation succeed, while the -1 that one test passes makes it
// fail. The type 7 reading ends up in cpu.usage and the type 1 reading in cpu.temperature.
Json one_cpu_fixture(int init_result = 0) {
  return Json{
      {"init_result", init_result},
      {"sensors", Json::array({sensor_json("CPU [#0]: Test CPU", 11,
                                           Json::array({reading_json(7, "Total CPU Usage", 12.5, "%"),
                                                        reading_json(1, "CPU Package", 45, "°C")}))})}};
}

TEST(HwinfoDir, ResolverAndFallbacks) {
  LogCapture log;
  InstallDir install(stand_in_library(), false);
  EXPECT_EQ(resolve_hwinfo_dir(install.app()), install.hwinfo_dir());
  // Both fallback warnings checked below contain this fragment, so its absence rules out either
  // one. The folder alone satisfies the resolver, as this install holds no library.
  EXPECT_FALSE(log.has("回退"));

  // No resource folder: both resolver warnings, then the working folder.
  EXPECT_EQ(resolve_hwinfo_dir(std::make_shared<FakeApp>()), fs::current_path() / "resources" / "HWINFO");
  EXPECT_THAT(log.containing("解析 HWiNFO 资源目录失败，回退拼接: unknown path"), SizeIs(1));
  EXPECT_THAT(log.containing("解析 resources 目录失败，回退 resource_dir 拼接: unknown path"), SizeIs(1));
}

TEST(HwinfoStart, LoadsTheHeldLibraryAndLogsTheFirstSnapshot) {
  ZL_REQUIRE_FRESH_PROCESS();
  LogCapture log;
  InstallDir install;
  FixtureFile fixture;
  // Writing and selecting come before start, because start initialises the SDK and sets off the
  // first snapshot, whose two entries are checked below.
  fixture.write(one_cpu_fixture());
  fixture.select();

  ASSERT_TRUE(start_hwinfo(install.app()));
  EXPECT_TRUE(log.has("已锁住 HWiNFO64.dll，阻止外部删改"));
  EXPECT_TRUE(log.has("HWiNFO64.dll 已加载: " + install.dll().string()));
  EXPECT_TRUE(log.has("HWiNFO SDK 初始化成功"));
  EXPECT_TRUE(process_holds(install.dll()));
  // The counter lives inside the library, which is looked up without loading it and gives 0 when
  // absent. A count of 1 therefore also shows that the library is loaded.
  EXPECT_EQ(sdk_calls(install.dll(), 594), 1u);
  EXPECT_EQ(sdk_last_init_flags(install.dll()), 0x40u);

  // Background work writes this dump, so the test polls for it, for up to 60 seconds, before
  // checking single lines.
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 传感器原始条目（共 2 条）:"));
  // The index after R counts within one type: both readings get R0, although they stand first and
  // second in the fixture.
  EXPECT_TRUE(log.has("  HWI_S0_T1_R0 | CPU [#0]: Test CPU CPU Package | 45 | (null)"));
  EXPECT_TRUE(log.has("  HWI_S0_T7_R0 | CPU [#0]: Test CPU Total CPU Usage | 12.5 | (null)"));

  auto data = read_hardware_sensor_data();
  ASSERT_TRUE(data) << data.error();
  ASSERT_THAT(data->cpu.usage, SizeIs(1));
  EXPECT_EQ(data->cpu.usage[0].value, 12.5);

  // A second start re-holds the file; its threads find the work done.
  ASSERT_TRUE(start_hwinfo(install.app()));
  EXPECT_TRUE(process_holds(install.dll()));
  // A dump that must not appear gives nothing to wait for, so the threads get 200 ms to log one.
  // Without the pause the counts could be read before a repeat shows up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(log.containing("HWiNFO 传感器原始条目"), SizeIs(1));
  EXPECT_THAT(log.containing("HWiNFO64.dll 已加载"), SizeIs(1));
  EXPECT_EQ(sdk_calls(install.dll(), 594), 1u);
}

TEST(HwinfoStart, MissingLibraryIsReportedOncePerProcess) {
  ZL_REQUIRE_FRESH_PROCESS();
  LogCapture log;
  InstallDir install(stand_in_library(), false);
  const std::string reason =
      "HWiNFO64.dll 不存在: " + install.dll().string() + "（请确认随包 resources/HWINFO 目录完整）";

  // Each start returns the full reason to its caller; the once-per-process limit applies to the
  // log entry alone.
  for (int i = 0; i < 2; ++i) {
    Status started = start_hwinfo(install.app());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), reason);
  }
  const auto reports = log.containing("HWiNFO 启动失败（本进程仅记录一次）");
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_THAT(reports[0],
              HasSubstr("HWiNFO 启动失败（本进程仅记录一次）\n阶段: 加载并初始化 SDK\nHWINFO 目录: " +
                        install.hwinfo_dir().string() + "\nDLL 路径: " + install.dll().string() +
                        "\n原因: " + reason));
  EXPECT_FALSE(log.has("锁住"));
}

TEST(HwinfoStart, InitFailureLeavesItLoadedAndSnapshotsRetry) {
  ZL_REQUIRE_FRESH_PROCESS();
  InstallDir install;
  FixtureFile fixture;
  fixture.write(one_cpu_fixture(-1));
  fixture.select();
  // The message gives one value in two forms: -1 as a signed number and its 32 bits in hex,
  // 0xFFFFFFFF.
  const std::string failure = "HWiNFO SDK Init 失败，错误码 -1 (0xFFFFFFFF)";

  Status started = start_hwinfo(install.app());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), failure);
  EXPECT_TRUE(library_loaded(install.dll()));
  EXPECT_EQ(sdk_calls(install.dll(), 594), 1u);

  // Loading reports success without trying again; a snapshot does try.
  EXPECT_TRUE(load_hwinfo_sdk());
  // The count goes 1 after start, 1 after this load, 2 after the failing read and 3 after the good
  // one. A failed start that also launched a background snapshot would upset these exact numbers.
  EXPECT_EQ(sdk_calls(install.dll(), 594), 1u);
  auto data = read_hardware_sensor_data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), failure);
  EXPECT_EQ(sdk_calls(install.dll(), 594), 2u);

  // The new content replaces the file at the path already selected, so neither select() nor
  // another start is needed before the retry.
  fixture.write(one_cpu_fixture(0));
  data = read_hardware_sensor_data();
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(sdk_calls(install.dll(), 594), 3u);
  EXPECT_THAT(data->cpu.temperature, SizeIs(1));
}

TEST(HwinfoStart, MissingOrdinalIsNamedAndTheHeldFileIsWhatLoads) {
  ZL_REQUIRE_FRESH_PROCESS();
  LogCapture log;
  InstallDir install(stand_in_without_965());
  FixtureFile fixture;
  fixture.write(one_cpu_fixture());
  fixture.select();

  Status started = start_hwinfo(install.app());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "无法加载 HWiNFO SDK 导出序号 965");
  EXPECT_FALSE(library_loaded(install.dll()));
  // The star unwraps what with() returns, so the value checked is the lambda's bool: no SDK state
  // remains after the failed load.
  EXPECT_FALSE(*HWINFO_SDK().with([](auto& state) { return state.has_value(); }));

  // A complete library renamed over the path is not what a later load
  // reads: the load uses the file checked and held at start.
  const fs::path incoming = install.hwinfo_dir() / "incoming.so";
  fs::copy_file(stand_in_library(), incoming);
  // Rename gives the path a new inode and leaves the held one untouched. Copying straight over the
  // file would change the held content too, and the check below would prove nothing.
  fs::rename(incoming, install.dll());
  auto data = read_hardware_sensor_data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "无法加载 HWiNFO SDK 导出序号 965");

  // Starting again holds the new file, which loads.
  ASSERT_TRUE(start_hwinfo(install.app()));
  EXPECT_TRUE(read_hardware_sensor_data());
}

TEST(HwinfoStart, NoSensorsFailsEverySnapshot) {
  ZL_REQUIRE_FRESH_PROCESS();
  ManualClock clock;
  // Declared after the clock, so the scope ends first and the module lets go of the pointer before
  // the clock is destroyed.
  ClockScope scope(clock);
  LogCapture log;
  InstallDir install;
  FixtureFile fixture;
  fixture.write(Json{{"sensors", Json::array()}});
  fixture.select();

  ASSERT_TRUE(start_hwinfo(install.app()));
  auto data = read_hardware_sensor_data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "HWiNFO 未检测到传感器");
  EXPECT_FALSE(*SENSOR_CACHE().with([](auto& cache) { return cache.has_value(); }));

  // The failure is logged after the last try, so waiting for it makes the list of sleeps complete
  // before it is compared.
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 首次传感器采集失败: HWiNFO 未检测到传感器"));
  // Ten tries have nine gaps of 500 ms, 4.5 seconds on the manual clock and almost none in real
  // time. The direct read above adds no sleep.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(9, std::chrono::milliseconds(500)));
}

TEST(HwinfoStart, WritableLibraryIsTightenedThenLoaded) {
  ZL_REQUIRE_FRESH_PROCESS();
  InstallDir install(stand_in_library(), true, fs::perms(0666));
  FixtureFile fixture;
  fixture.write(one_cpu_fixture());
  fixture.select();

  ASSERT_TRUE(start_hwinfo(install.app()));
  // Only the write bits of group and others go: 0666 without 0022 is 0644.
  EXPECT_EQ(fs::status(install.dll()).permissions(), fs::perms(0644));
  EXPECT_TRUE(library_loaded(install.dll()));
}

TEST(HwinfoLoad, RefusesLinksAndFilesOthersMayWrite) {
  ZL_REQUIRE_FRESH_PROCESS();
  InstallDir install(stand_in_library(), false);
  FixtureFile fixture;
  fixture.write(one_cpu_fixture());
  fixture.select();
  EXPECT_FALSE(read_hardware_sensor_data());  // nothing recorded yet

  // A link at the library's place is neither held nor loaded.
  fs::create_symlink(stand_in_library(), install.dll());
  Status started = start_hwinfo(install.app());
  ASSERT_FALSE(started);
  // ELOOP is what open reports for a link when told not to follow it with O_NOFOLLOW.
  EXPECT_EQ(started.error(), "加载 HWiNFO64.dll 失败: " + os_error_text(ELOOP));
  EXPECT_FALSE(process_holds(stand_in_library()));

  // Without a held file a load opens the path afresh, with the same checks.
  fs::remove(install.dll());
  // The link has to be gone by now: copy_file would follow it to the very file being copied and
  // report an error.
  install.install(stand_in_library(), fs::perms(0666));
  auto data = read_hardware_sensor_data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "加载 HWiNFO64.dll 失败: writable by group or others (mode 0666), refused");
  EXPECT_FALSE(library_loaded(install.dll()));

  // Changing the mode is enough for the next read to succeed, so the refusal is not remembered.
  fs::permissions(install.dll(), fs::perms(0644));
  data = read_hardware_sensor_data();
  ASSERT_TRUE(data) << data.error();
  EXPECT_THAT(data->cpu.usage, SizeIs(1));
}

TEST(HwinfoShutdown, RunsOnceAndNothingLoadsAfterwards) {
  ZL_REQUIRE_FRESH_PROCESS();
  LogCapture log;
  InstallDir install;
  FixtureFile fixture;
  fixture.write(one_cpu_fixture());
  fixture.select();
  ASSERT_TRUE(start_hwinfo(install.app()));
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 传感器原始条目"));
  ASSERT_TRUE(read_hardware_sensor_data());
  // Shows the cache is filled before shutdown; otherwise finding it empty afterwards would prove
  // nothing.
  EXPECT_TRUE(*SENSOR_CACHE().with([](auto& cache) { return cache.has_value(); }));

  shutdown_hwinfo();
  shutdown_hwinfo();
  // The sensor module's own lines: a summary read that raced the shutdown
  // may quote "HWiNFO SDK 已关闭" in a warning of its own.
  for (const char* line :
       {"正在关闭 HWiNFO SDK…", "HWiNFO SDK DeInit 已完成", "HWiNFO64.dll 已卸载", "HWiNFO SDK 已关闭"})
    EXPECT_THAT(log.containing(std::string("[hardware_sensor][INFO] ") + line), SizeIs(1)) << line;
  EXPECT_FALSE(process_holds(install.dll()));
  EXPECT_FALSE(library_loaded(install.dll()));
  EXPECT_FALSE(*SENSOR_CACHE().with([](auto& cache) { return cache.has_value(); }));

  // Reading twice shows that the refusal lasts and that the first refused read does not start a
  // reload.
  for (int i = 0; i < 2; ++i) {
    auto data = read_hardware_sensor_data();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), "HWiNFO SDK 已关闭");
  }
  EXPECT_EQ(load_hwinfo_sdk().error(), "HWiNFO SDK 已关闭");
  EXPECT_FALSE(library_loaded(install.dll()));
}

TEST(HwinfoFirstSnapshot, TenTriesWhenTheLockIsPoisoned) {
  ZL_REQUIRE_FRESH_PROCESS();
  ManualClock clock;
  ClockScope scope(clock);
  LogCapture log;
  auto data = read_hardware_sensor_data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "HWiNFO SDK 尚未加载");

  HWINFO_SDK().poison_for_test();
  // Called directly on this thread, so the sleeps and the log are complete on return and need no
  // polling.
  first_sensor_snapshot();
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(9, std::chrono::milliseconds(500)));
  EXPECT_THAT(log.containing("HWiNFO 首次传感器采集失败: HWiNFO 状态锁中毒"), SizeIs(1));
  EXPECT_EQ(read_hardware_sensor_data().error(), "HWiNFO 状态锁中毒");

  // Once per process.
  first_sensor_snapshot();
  EXPECT_THAT(clock.sleeps(), SizeIs(9));

  // Shutdown skips the SDK but still finishes.
  shutdown_hwinfo();
  EXPECT_TRUE(log.has("HWiNFO 状态锁不可用，跳过 SDK 关闭"));
  EXPECT_TRUE(log.has("HWiNFO SDK 已关闭"));
  HWINFO_SDK().reset_for_test();
}

}  // namespace
}  // namespace zl
