// Classifications kept between polls: whatever changes from one poll to the
// next (names, units, the order of the sensors, sensors going and coming
// back), each payload is byte for byte the one a pass that works everything
// out afresh gives, and the kept table holds no more than the machine's
// readings.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hwinfo_support.h"
#include "sensors/hardware_summary.h"
#include "sensors/reading_facts.h"

namespace zl {
namespace {

using namespace zl::test;

Json desktop() {
  auto text = read_file_bytes(fixture_path("desktop.json"));
  if (!text) throw std::runtime_error(text.error());
  return Json::parse(*text);
}

// Another board chip and graphics card, relabelled fans, a unit turned Yes/No.
Json renamed(Json m) {
  for (Json& s : m["sensors"]) {
    const std::string name = s["name"];
    if (name.find("Nuvoton") != std::string::npos)
      s["name"] = "MSI MAG B650 TOMAHAWK WIFI (MS-7D75) (ITE IT8689E)";
    if (name.starts_with("dGPU")) s["name"] = "dGPU [#0]: AMD Radeon RX 7800 XT";
    for (Json& r : s["readings"]) {
      if (r["label"] == "CPU Fan") r["label"] = "Pump Fan";
      if (r["label"] == "Chassis Fan 1") r["label"] = "CPU OPT";
      if (r["label"] == "Drive Remaining Life") r["unit"] = "Yes/No";
    }
  }
  return m;
}

Json reordered(Json m) {
  std::reverse(m["sensors"].begin(), m["sensors"].end());
  return m;
}

// The board chip, the memory module and the drives gone.
Json shrunk(Json m) {
  Json kept = Json::array();
  for (Json& s : m["sensors"]) {
    const std::string name = s["name"];
    if (name.find("Nuvoton") == std::string::npos && !name.starts_with("DIMM") &&
        !name.starts_with("Drive") && !name.starts_with("S.M.A.R.T."))
      kept.push_back(s);
  }
  m["sensors"] = kept;
  return m;
}

std::size_t reading_count(const Json& m) {
  std::size_t n = 0;
  for (const Json& s : m["sensors"]) n += s["readings"].size();
  return n;
}

TEST(ReadingFacts, KeptClassificationsGiveTheFreshPayload) {
  ZL_REQUIRE_FRESH_PROCESS();
  keep_this_machine_out();
  ManualClock clock;
  ClockScope scope(clock);
  LogCapture log;
  InstallDir install;
  FixtureFile fixture;
  const Json base = desktop();
  fixture.write(base);
  fixture.select();
  ASSERT_TRUE(start_hwinfo(install.app()));
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 传感器原始条目"));
  ASSERT_TRUE(wait_for_log(log, "硬件资源名称"));

  // Every pass a full one, its static description worked out afresh.
  const auto poll = [&](ReadingFactsTable& facts) {
    clock.advance(std::chrono::seconds(SENSOR_CACHE_TTL_SECS));
    clear_static_info_cache();
    auto taken = HWINFO_SDK().with([&](std::optional<HwinfoSdk>& sdk) -> Result<SensorSnapshot> {
      if (!sdk) return fail("not loaded");
      return take_sensor_snapshot(*sdk, false, facts);
    });
    if (!taken || !*taken) return std::string("no snapshot");
    return to_json_text(Json((*taken)->data));
  };

  struct Step {
    const char* what;
    Json machine;
  };
  const Step steps[] = {
      {"desktop", base},
      {"desktop again", base},
      {"renamed", renamed(base)},
      {"renamed again", renamed(base)},
      {"reordered", reordered(base)},
      {"shrunk", shrunk(base)},
      {"back", base},
  };
  ReadingFactsTable kept;
  for (const Step& step : steps) {
    fixture.write(step.machine);
    ReadingFactsTable fresh;
    const std::string with_kept = poll(kept);
    EXPECT_EQ(with_kept, poll(fresh)) << step.what;
    // A place and a set of name facts per reading at most.
    EXPECT_LE(kept.size(), 2 * reading_count(step.machine)) << step.what;
  }
  set_drive_space_source(nullptr);
}

}  // namespace
}  // namespace zl
