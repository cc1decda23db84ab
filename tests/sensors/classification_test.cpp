// Reading classification against a small in-process reading table: the pass
// over indices and types, display names, where each reading lands, the
// scalars, and the text rules beneath them.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensors/hardware_info.h"
#include "sensors/hwinfo.h"

namespace zl {
namespace {

using ::testing::ElementsAre;

// Stands in for a reading that has no usable number. It compares unequal to zero, so it counts as
// "Yes" for a yes/no unit, prints as NaN in raw lines and becomes null in JSON.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One scripted answer of the fake SDK, looked up by (type, index). The defaults let a test name
// only the fields it is about; a row without .index answers for index 0.
struct Row {
  std::uint32_t type = 1;
  std::uint32_t index = 0;
  std::string label;
  double value = 0;
  std::string unit;
  std::uint32_t kind = 0;
  std::string device;
  std::uint32_t code = 0;
  std::uint32_t subtype = 0;
  // False makes the SDK answer the index without filling the record, which differs from having no
  // row at all: the first is an answered index, the second an unanswered one.
  bool present = true;
};

// The reading export of a one-sensor SDK.
struct Table {
  std::vector<Row> rows;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (type, index)
  int per_sensor = 0;
};
// The SDK callbacks are plain functions with no context argument, so they reach their table
// through this pointer. It is set only while classify_into runs a pass, and both fakes dereference
// it unchecked.
Table* g_table = nullptr;

void fake_per_sensor(std::int32_t) { ++g_table->per_sensor; }

// The return value says whether the index was answered, while record->present says whether there
// is a reading in it. Each call is logged before the lookup, so table.calls also shows the probes
// that found nothing.
std::int32_t fake_reading(std::uint32_t type, std::int32_t, std::uint32_t index, HwinfoReading* record) {
  g_table->calls.emplace_back(type, index);
  for (const Row& row : g_table->rows) {
    // The first row with this type and index wins; a second row with the same pair would never be
    // reached.
    if (row.type != type || row.index != index) continue;
    // Answered but absent: the record stays as the caller passed it, with its present field
    // untouched.
    if (!row.present) return 1;
    record->present = 1;
    record->value = row.value;
    // The texts are cut to the size of their field and no terminator is written. Where a text ends
    // therefore depends on what the record held before the call, and a text that fills its field
    // has no NUL.
    std::memcpy(record->unit, row.unit.data(), std::min(row.unit.size(), sizeof record->unit));
    std::memcpy(record->label, row.label.data(), std::min(row.label.size(), sizeof record->label));
    std::memcpy(record->sensor_name, row.device.data(),
                std::min(row.device.size(), sizeof record->sensor_name));
    record->sensor_kind = row.kind;
    record->reading_code = row.code;
    record->reading_subtype = row.subtype;
    return 1;
  }
  return 0;
}

// Everything one or more passes produced. The table is kept along with the results so that a test
// can look at the calls after the pass has ended.
struct Classified {
  HardwareSensorData data;
  std::vector<SensorValue> raw;
  Table table;
};

// Runs read_sensor_readings for one sensor; successive calls add to data.
void classify_into(Classified& out, const std::string& sensor_name, std::vector<Row> rows,
                   std::uint32_t sensor_index = 0, bool collect_raw = false) {
  // A new table for each call: calls and per_sensor describe the latest pass only, while data and
  // raw keep growing over successive calls.
  out.table = Table{std::move(rows), {}, 0};
  g_table = &out.table;
  // Starts at 0 for every pass, so the kind seen on one sensor cannot carry over to the next one
  // classified into the same result.
  std::uint32_t kind = 0;
  SensorReadContext ctx{kind, sensor_name, sensor_index, out.data, collect_raw, out.raw};
  read_sensor_readings(fake_per_sensor, fake_reading, sensor_index, ctx);
  // The table lives inside out, which the caller may move or destroy. Clearing the pointer keeps
  // it from outliving the table.
  g_table = nullptr;
}

// One sensor into an empty result. The sensor index is fixed at 0, which is why ids from this
// helper begin with HWI_S0.
Classified classify(const std::string& sensor_name, std::vector<Row> rows, bool collect_raw = false) {
  Classified out;
  classify_into(out, sensor_name, std::move(rows), 0, collect_raw);
  return out;
}

// Where a reading ended up, by its display name: "cpu.temperature",
// "other", ... or "" when it is in no list.
std::string place_of(const HardwareSensorData& d, const std::string& display) {
  // Compares the whole display name, so a test must spell out sensor name and label exactly as
  // they were joined.
  const auto in = [&](const std::vector<SensorValue>& list) {
    for (const SensorValue& e : list)
      if (e.sensorName == display) return true;
    return false;
  };
  // Groups are searched in this order and the search ends at the first hit, with the top-level
  // "other" last. A reading stored in two lists would be reported for the earlier one only. There
  // is no disk group here, so drive readings show up as "other".
  const std::pair<const char*, const SensorCategory*> groups[] = {
      {"cpu", &d.cpu}, {"gpu", &d.gpu}, {"motherboard", &d.motherboard}, {"memory", &d.memory}};
  for (const auto& [name, g] : groups) {
    const std::pair<const char*, const std::vector<SensorValue>*> lists[] = {{"temperature", &g->temperature},
                                                                             {"usage", &g->usage},
                                                                             {"power", &g->power},
                                                                             {"frequency", &g->frequency},
                                                                             {"voltage", &g->voltage},
                                                                             {"fan", &g->fan},
                                                                             {"other", &g->other}};
    for (const auto& [field, list] : lists)
      if (in(*list)) return std::string(name) + "." + field;
  }
  return in(d.other) ? "other" : "";
}

TEST(ReadingPass, StopsAfterSixteenUnansweredIndices) {
  Classified none = classify("Empty", {});
  EXPECT_EQ(none.table.per_sensor, 1);
  EXPECT_EQ(none.table.calls.size(), 16u * 8u);  // indices 0..15, every type
  // Types run from 1 to 8 inside each index, so the last probe of an empty sensor is type 8 at
  // index 15.
  EXPECT_EQ(none.table.calls.back(), std::make_pair(8u, 15u));

  // Fifteen unanswered indices do not end the pass; an answered index whose
  // records are all absent still resets the run.
  Classified gaps = classify("Gaps", {{.type = 1, .index = 0, .label = "A", .value = 1},
                                      {.type = 2, .index = 16, .label = "B", .present = false},
                                      {.type = 1, .index = 32, .label = "C", .value = 3}});
  // Index 0 answers, 1 to 15 are silent, 16 answers, 17 to 31 are silent, 32 answers, and the
  // sixteen silent indices 33 to 48 end the pass. Had the absent record at 16 not counted as an
  // answer, the pass would have ended there and C would be lost.
  EXPECT_EQ(gaps.table.calls.back(), std::make_pair(8u, 48u));
  EXPECT_EQ(place_of(gaps.data, "Gaps A"), "other");
  EXPECT_EQ(place_of(gaps.data, "Gaps C"), "other");
  // B was answered but absent, so it leaves no entry and C comes second.
  EXPECT_EQ(gaps.data.other.size(), 2u);
  // The id is built from sensor index, type and reading index. The reading index is the SDK's own,
  // gaps included, not the position in the list.
  EXPECT_EQ(gaps.data.other[1].sensorId, "HWI_S0_T1_R32");
}

// The name is sensor, space, label, with the sensor name left out when the label already begins
// with it. The device name steps in for an empty sensor name, and with neither of them the label
// stands alone. "Drive: XY" with label "Drive: X" keeps both, because the label does not begin
// with the whole sensor name.
TEST(ReadingPass, DisplayNames) {
  struct Case {
    std::string sensor, device, label, display;
  };
  const Case cases[] = {
      {"CPU [#0]: Intel Core i9", "", "Core Max", "CPU [#0]: Intel Core i9 Core Max"},
      {"Drive: X", "", "Drive: X Total Activity", "Drive: X Total Activity"},
      {"Drive: X", "", "", "Drive: X"},
      {"Drive: X", "", "Drive: X", "Drive: X"},
      {"Drive: XY", "", "Drive: X", "Drive: XY Drive: X"},
      {"", "Nuvoton NCT6798D", "SYSTIN", "Nuvoton NCT6798D SYSTIN"},
      {"  ", "", "Lonely", "Lonely"},
  };
  for (const Case& c : cases) {
    // Type 8 sends every one of these rows to "other", even under the CPU sensor name, so the name
    // can be read from one known list.
    Classified out = classify(c.sensor, {{.type = 8, .label = c.label, .device = c.device}});
    // Asserted rather than expected, since the next line indexes the first element.
    ASSERT_EQ(out.data.other.size(), 1u) << c.display;
    EXPECT_EQ(out.data.other[0].sensorName, c.display);
  }
}

// Any value but zero reads as "Yes", NaN included. The unit is matched without regard to case or
// outer spaces, but spaces inside it, as in "yes / no", make it an ordinary unit with no text.
// Index 12 is still reached because only the eight indices 4 to 11 are silent before it.
TEST(ReadingPass, IdsValuesAndYesNo) {
  Classified out;
  classify_into(out, "Flags",
                {{.type = 8, .index = 0, .label = "A", .value = 0, .unit = "Yes/No"},
                 {.type = 8, .index = 1, .label = "B", .value = 2.5, .unit = "YES/NO"},
                 {.type = 8, .index = 2, .label = "C", .value = kNaN, .unit = " yes/no "},
                 {.type = 8, .index = 3, .label = "D", .value = 0, .unit = "yes / no"},
                 {.type = 7, .index = 12, .label = "E", .value = 4.25, .unit = "%"}},
                3);
  ASSERT_EQ(out.data.other.size(), 5u);
  EXPECT_EQ(out.data.other[0].valueStr, "No");
  EXPECT_EQ(out.data.other[1].valueStr, "Yes");
  EXPECT_EQ(out.data.other[2].valueStr, "Yes");
  EXPECT_EQ(out.data.other[3].valueStr, std::nullopt);
  EXPECT_EQ(out.data.other[4].sensorId, "HWI_S3_T7_R12");
  EXPECT_EQ(out.data.other[4].value, 4.25);
}

// The type picks the list (1 temperature, 2 voltage, 6 frequency, 7 usage) and the sensor picks
// the group. Type 4 has no list of its own and goes to "other" even for a CPU, as does a yes/no
// flag. Where the name says nothing the kind decides: "Unknown Board" of kind 13 is a motherboard,
// "Unknown Thing" of kind 99 is not placed. The exact labels "Motherboard" and "AUX-Motherboard"
// go to "other", while "Motherboard Temp" does not.
TEST(ReadingPass, WhereReadingsLand) {
  struct Case {
    std::string sensor;
    Row row;
    std::string place;
  };
  const Case cases[] = {
      {"CPU [#0]: Intel Core i9", {.type = 1, .label = "Core Max", .kind = 11}, "cpu.temperature"},
      {"CPU [#0]: Intel Core i9",
       {.type = 8, .label = "Thermal Throttling", .unit = "Yes/No", .kind = 11},
       "other"},
      {"CPU [#0]: Intel Core i9", {.type = 4, .label = "Core Current", .kind = 11}, "other"},
      {"dGPU [#0]: NVIDIA GeForce RTX 4070",
       {.type = 1, .label = "GPU Temperature", .kind = 14},
       "gpu.temperature"},
      {"dGPU [#0]: NVIDIA GeForce RTX 4070",
       {.type = 7, .label = "GPU Utilization", .kind = 14},
       "gpu.usage"},
      {"iGPU [#0]: Intel Iris Xe Graphics", {.type = 6, .label = "GPU Clock", .kind = 14}, "gpu.frequency"},
      {"S.M.A.R.T.: Samsung SSD 980", {.type = 1, .label = "Drive Temperature", .kind = 16}, "other"},
      {"SMART: Samsung SSD 980",
       {.type = 8, .label = "Drive Failure", .unit = "Yes/No", .kind = 16, .subtype = 28},
       "other"},
      {"ASUS X (Nuvoton NCT6798D)", {.type = 1, .label = "Motherboard", .kind = 13}, "other"},
      {"Nuvoton NCT6798D", {.type = 1, .label = "AUX-Motherboard", .kind = 13}, "other"},
      {"Nuvoton NCT6798D", {.type = 1, .label = "Motherboard Temp", .kind = 13}, "motherboard.temperature"},
      {"Nuvoton NCT6798D", {.type = 1, .label = "CPUTIN", .kind = 13}, "motherboard.temperature"},
      {"Nuvoton NCT6798D", {.type = 2, .label = "Vcore", .kind = 13}, "motherboard.voltage"},
      {"Intel Platform Controller Hub",
       {.type = 1, .label = "PCH Temperature", .kind = 13},
       "motherboard.temperature"},
      {"System: ASUS PRIME",
       {.type = 8, .label = "Physical Memory Load", .kind = 10, .subtype = 4},
       "memory.usage"},
      {"System: ASUS PRIME", {.type = 8, .label = "Physical Memory Used", .kind = 10}, "other"},
      {"System: ASUS PRIME", {.type = 8, .label = "Uptime", .kind = 10}, "other"},
      {"Memory Timings", {.type = 6, .label = "Memory Clock", .kind = 19}, "memory.frequency"},
      {"DIMM[0]: Kingston KF560C36-16",
       {.type = 1, .label = "SPD Hub Temperature", .kind = 19},
       "memory.temperature"},
      {"Network: Realtek Gaming 2.5GbE", {.type = 8, .label = "Total DL", .kind = 17}, "other"},
      {"Operating System: Debian GNU/Linux 12", {.type = 8, .label = "Build 6.1", .kind = 10}, "other"},
      {"Unknown Board", {.type = 1, .label = "Temperature 1", .kind = 13}, "motherboard.temperature"},
      {"Unknown Thing", {.type = 5, .label = "Power", .kind = 99}, "other"},
  };
  for (const Case& c : cases) {
    Classified out = classify(c.sensor, {c.row});
    // Rebuilds the display name by plain joining. That holds only while no case has an empty
    // sensor name, an empty label or a label that begins with the sensor name.
    const std::string display = c.sensor + " " + c.row.label;
    EXPECT_EQ(place_of(out.data, display), c.place) << display;
  }
}

TEST(ReadingPass, GpuBusText) {
  Classified out = classify("dGPU [#0]: NVIDIA GeForce RTX 4070",
                            {{.type = 8, .index = 0, .label = "PCIe Link Speed", .value = 16, .kind = 14}});
  EXPECT_EQ(out.data.gpu.busType, "PCIe 16.0 GT/s");
  // The empty place shows that a bus reading is consumed by the text: it sets busType and is
  // stored in no list, not even "other".
  EXPECT_EQ(place_of(out.data, "dGPU [#0]: NVIDIA GeForce RTX 4070 PCIe Link Speed"), "");

  // A later link-width reading is routed the same way and replaces the text.
  classify_into(out, "dGPU [#0]: NVIDIA GeForce RTX 4070",
                {{.type = 8, .index = 0, .label = "PCIe Link Width", .value = 8, .kind = 14}});
  EXPECT_EQ(out.data.gpu.busType, "PCIe 8.0 GT/s");

  // The SDK's own bus reading (subtype 21, code 55) of a GPU-kind sensor.
  Classified coded =
      classify("dGPU [#0]: AMD Radeon RX 7800 XT",
               {{.type = 8, .label = "Bus Interface", .value = 4, .kind = 14, .code = 55, .subtype = 21}});
  EXPECT_EQ(coded.data.gpu.busType, "PCIe 4.0 GT/s");
}

TEST(ReadingPass, DriveAndMemoryScalars) {
  Classified out;
  classify_into(out, "S.M.A.R.T.: Samsung SSD 980",
                {{.type = 7, .index = 0, .label = "Total Activity", .value = 12.5, .kind = 16},
                 {.type = 7, .index = 1, .label = "Read Activity", .value = 40, .kind = 16},
                 {.type = 8, .index = 0, .label = "Drive Capacity", .value = 953869, .kind = 16},
                 {.type = 8, .index = 1, .label = "Total Space", .value = -1, .kind = 16}});
  // 12.5 becomes 13, so halves round up here instead of to the even number. "Read Activity" comes
  // later with 40 and does not displace the total.
  EXPECT_EQ(out.data.disk.utilization, 13.0);
  // The later "Total Space" of -1 leaves the capacity alone, although that reading is still listed
  // in "other".
  EXPECT_EQ(out.data.disk.totalMb, 953869.0);
  EXPECT_EQ(out.data.other.size(), 2u);  // the type-8 readings; usage readings only set the scalar

  // A usage reading without "total activity" only fills an empty slot.
  Classified first;
  classify_into(first, "Drive: X", {{.type = 7, .label = "Read Activity", .value = 0, .kind = 16}});
  // A usage of 0 does not fill the slot, which leaves it open for the next usage reading.
  EXPECT_EQ(first.data.disk.utilization, std::nullopt);
  classify_into(first, "Drive: X", {{.type = 7, .label = "Write Activity", .value = 2.5, .kind = 16}});
  EXPECT_EQ(first.data.disk.utilization, 3.0);
  classify_into(first, "Drive: Y", {{.type = 7, .label = "Write Activity", .value = 50, .kind = 16}});
  // The slot already holds 3, rounded from 2.5, so the 50 of another drive is passed over.
  EXPECT_EQ(first.data.disk.utilization, 3.0);

  Classified memory = classify(
      "System: Box", {{.type = 8, .index = 0, .label = "Physical Memory Used", .value = 8192},
                      {.type = 8, .index = 1, .label = "Physical Memory Available", .value = 24576},
                      {.type = 8, .index = 2, .label = "Physical Memory Load", .value = 25, .subtype = 4}});
  // The three rows agree with each other: 8192 used and 24576 free make 32768, of which 8192 is 25
  // percent.
  EXPECT_EQ(memory.data.memorySummary.usage, 25.0);
  EXPECT_EQ(memory.data.memorySummary.usedMb, 8192.0);
  EXPECT_EQ(memory.data.memorySummary.freeMb, 24576.0);
}

TEST(ReadingPass, RawListOnlyWhenAsked) {
  const std::vector<Row> rows = {{.type = 1, .index = 0, .label = "A", .value = 1, .kind = 11},
                                 {.type = 7, .index = 0, .label = "B", .value = 2, .kind = 11},
                                 {.type = 8, .index = 1, .label = "C", .value = 3, .kind = 11}};
  EXPECT_TRUE(classify("CPU [#0]: X", rows, false).raw.empty());
  // The raw list takes every reading in pass order, by index and then by type, whichever category
  // list the reading also went to.
  Classified on = classify("CPU [#0]: X", rows, true);
  std::vector<std::string> ids;
  for (const SensorValue& e : on.raw) ids.push_back(e.sensorId);
  EXPECT_THAT(ids, ElementsAre("HWI_S0_T1_R0", "HWI_S0_T7_R0", "HWI_S0_T8_R1"));
}

TEST(SensorTexts, FieldTextsAndDriveHealthNames) {
  // The text ends at the first NUL, whatever follows in the buffer, and the outer spaces are then
  // trimmed.
  const char with_nul[] = "  Nuvoton\0garbage";
  EXPECT_EQ(sensor_name_from_buffer(with_nul, sizeof with_nul), "Nuvoton");
  EXPECT_EQ(sensor_name_from_buffer("\0abc", 4), "");
  const char bad[] = {'A', '\xFF', 'B', '\xE2', '\x80'};  // no NUL at all
  // Each malformed sequence becomes one U+FFFD: one for the lone FF, and one, not two, for the
  // cut-off pair E2 80. The literal is split because a B right after \xBD would be read as another
  // hex digit.
  EXPECT_EQ(sensor_name_from_buffer(bad, sizeof bad),
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");
  // Trimming covers Unicode spaces as well: the leading bytes are U+3000, the ideographic space.
  const char spaced[] = "\xE3\x80\x80 Drive: X\t";
  EXPECT_EQ(sensor_name_from_buffer(spaced, sizeof spaced), "Drive: X");

  // The prefix counts only at the very start and only with its colon, in any case. A leading space
  // is enough to miss it, so names have to be trimmed first.
  struct Case {
    const char* name;
    bool health;
  };
  for (const Case c : {Case{"S.M.A.R.T.: Samsung SSD 980", true}, Case{"smart: x", true},
                       Case{"Drive: X", true}, Case{"DRIVE:", true}, Case{"SMART", false},
                       Case{"Drive X", false}, Case{"drive", false}, Case{" Drive: X", false}}) {
    EXPECT_EQ(is_drive_health_sensor(c.name), c.health) << c.name;
  }
}

// Lowering can change the byte length: İ grows from two bytes to three (i plus a combining dot),
// and the Kelvin sign shrinks from three to one. Offsets found in the lowered text therefore need
// not fit the original.
TEST(SensorTexts, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("CPU [#0]: Intel Core"), "cpu [#0]: intel core");
  EXPECT_EQ(unicode_lower("ÀÉÎ Ÿ Ł"), "àéî ÿ ł");
  EXPECT_EQ(unicode_lower("ПРОЦЕССОР Ё"), "процессор ё");
  // Capital sigma becomes the final form only at a word's end.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδο\xCF\x82 \xCF\x83α");
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"
                          "INGSTON"),
            "kingston");  // KELVIN SIGN
  EXPECT_EQ(unicode_lower("ＧＰＵ"), "ｇｐｕ");
  // A byte that is not valid UTF-8 passes through unchanged, unlike in sensor_name_from_buffer,
  // and the letters around it are still lowered.
  EXPECT_EQ(unicode_lower("a\xFF"
                          "B"),
            "a\xFF"
            "b");
}

TEST(SensorTexts, RawEntryLines) {
  struct Case {
    double value;
    std::optional<std::string> text;
    std::string line;
  };
  // Values are written as plain decimals without an exponent, however small or large: 1e21 comes
  // out as a 1 and 21 zeros. A missing text prints as (null), and NaN is spelled with capitals
  // while the infinities are in lower case.
  const Case cases[] = {
      {45.0, std::nullopt, "  HWI_S0_T1_R0 | CPU Package | 45 | (null)"},
      {0.0000001, std::nullopt, "  HWI_S0_T1_R0 | CPU Package | 0.0000001 | (null)"},
      {1e21, std::nullopt, "  HWI_S0_T1_R0 | CPU Package | 1000000000000000000000 | (null)"},
      {-2.5, "No", "  HWI_S0_T1_R0 | CPU Package | -2.5 | No"},
      {kNaN, std::nullopt, "  HWI_S0_T1_R0 | CPU Package | NaN | (null)"},
      {std::numeric_limits<double>::infinity(), std::nullopt, "  HWI_S0_T1_R0 | CPU Package | inf | (null)"},
      {-std::numeric_limits<double>::infinity(), std::nullopt,
       "  HWI_S0_T1_R0 | CPU Package | -inf | (null)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_raw_sensor_entry({"HWI_S0_T1_R0", "CPU Package", c.value, c.text}), c.line);
}

TEST(SensorTexts, CategoriesAndNameTests) {
  struct Case {
    const char* name;
    std::optional<std::string_view> category;
  };
  // Several names match more than one category, which pins the precedence: motherboard wins over
  // network for "Nuvoton NCT6798D Network: x", and memory over system for "System: Virtual
  // Memory". The iGPU mark may stand anywhere in the name, but a bare "GPU [#0]" without d or i
  // has no category.
  const Case cases[] = {
      {"CPU [#0]: AMD Ryzen 7", "cpu"},
      {"dGPU [#0]: NVIDIA", "gpu"},
      {"Intel Iris (iGPU [#0])", "gpu"},
      {"S.M.A.R.T.: X", "disk"},
      {"ASUS Z790 (Intel PCH)", "motherboard"},
      {"ITE IT8689E", "motherboard"},
      {"System: Virtual Memory", "memory"},
      {"Memory Timings", "memory"},
      {"Realtek Gaming GbE", "network"},
      {"Realtek Audio", std::nullopt},
      {"Nuvoton NCT6798D Network: x", "motherboard"},
      {"System: ASUS PRIME", "system"},
      {"", std::nullopt},
      {"GPU [#0]: NVIDIA", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sensor_category(c.name), c.category) << c.name;
  // A CPU name is not a network sensor even when "Network:" appears in it.
  EXPECT_FALSE(is_network_sensor("CPU [#0]: Network: x"));
  EXPECT_TRUE(is_network_sensor("Intel Ethernet Adapter"));
}

// ---- payload JSON -------------------------------------------------------------------

TEST(PayloadJson, OmissionsAndNumberForms) {
  HardwareSensorData data;
  // Category objects and the dashboard are written even when empty. The memory summary, static
  // info, metric fans, the dashboard's cooling and the "other" list appear only once they hold
  // something.
  EXPECT_EQ(to_json_text(Json(data)),
            R"({"cpu":{},"gpu":{},"motherboard":{},"memory":{},"disk":{},"dashboard":{"cpu":{},"gpu":{},)"
            R"("motherboard":{},"memory":{},"disk":{},"system":{}}})");

  data.memorySummary.usage = 41.5;
  data.cpu.temperature.push_back({"HWI_S0_T1_R0", "CPU Package", 45.0, std::nullopt});
  // JSON has no NaN, so the entry stays in the list with a null value.
  data.cpu.usage.push_back({"HWI_S0_T7_R0", "Total CPU Usage", kNaN, std::nullopt});
  data.other.push_back({"HWI_S1_T8_R0", "Drive Failure", 0.0, "No"});
  // Set but empty differs from unset: the key is written with an empty string.
  data.gpu.busType = "";
  // Once static info exists its unset fields are written as null and its empty lists as [],
  // whereas elsewhere unset fields are left out.
  data.staticInfo = StaticHardwareInfo{};
  data.staticInfo->cpuCores = 8;
  data.dashboard.cpu.temperature = 45;
  data.dashboard.cooling.chassisFan = 900;
  data.metricFans.cpu.push_back({"HWI_S2_T3_R0", "Nuvoton CPU Fan", "CPU Fan", 1200.0});
  // The comparison is on text, so key order and number form both count: sensor values keep a
  // fraction (45.0), while the dashboard numbers 45 and 900 have none. valueStr appears only on
  // the entry that has a text.
  EXPECT_EQ(
      to_json_text(Json(data)),
      R"({"cpu":{"temperature":[{"sensorId":"HWI_S0_T1_R0","sensorName":"CPU Package","value":45.0}],)"
      R"("usage":[{"sensorId":"HWI_S0_T7_R0","sensorName":"Total CPU Usage","value":null}]},)"
      R"("gpu":{"busType":""},"motherboard":{},"memory":{},"disk":{},"memorySummary":{"usage":41.5},)"
      R"("staticInfo":{"os":null,"osBuild":null,"osArchitecture":null,"cpu":null,"cpuCores":8,)"
      R"("cpuLogical":null,"motherboard":null,"memoryAll":[],"gpuAll":[],"diskAll":[],"diskTotalMb":null},)"
      R"("dashboard":{"cpu":{"temperature":45},"gpu":{},"motherboard":{},"memory":{},"disk":{},)"
      R"("cooling":{"chassisFan":900},"system":{}},)"
      R"("metricFans":{"cpu":[{"sensorId":"HWI_S2_T3_R0","sensorName":"Nuvoton CPU Fan",)"
      R"("displayName":"CPU Fan","value":1200.0}]},)"
      R"("other":[{"sensorId":"HWI_S1_T8_R0","sensorName":"Drive Failure","value":0.0,"valueStr":"No"}]})");
}

}  // namespace
}  // namespace zl
