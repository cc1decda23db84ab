/*
 * Turns the sensor names and readings of the HWiNFO SDK into a static hardware description, a JSON
 * summary and the dashboard figures. build_system_summary walks the sensors in passes, from cheap
 * name checks to single readings, and build_hardware_summary puts STATIC_INFO_CACHE in front of
 * it. build_sensor_data takes that result, settles the names in the payload, writes the improved
 * description back to the cache, ranks the fans, and calls build_dashboard last because the
 * dashboard reads all of these. Memory modules come from a PowerShell query and drive space from
 * the mount table, both apart from the SDK. The caches are shared between threads through their
 * guards, and HWINFO_SDK is held while STATIC_INFO_CACHE is entered.
 */
#include "sensors/hardware_summary.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/text.h"
#include "sensors/reading_facts.h"
#include "system/system_tools.h"

namespace zl {
namespace {

constexpr std::string_view T = LOG_TARGET_HARDWARE_INFO;
// The reading types count_cores visits. All five feed its reading-code checks, but only type 7
// labels are parsed for core and thread numbers, and only type 8 values are taken as stated
// counts.
constexpr std::uint32_t CPU_COUNT_READING_TYPES[] = {1, 7, 6, 5, 8};

// Matching is case-sensitive, so the caller folds the text first and writes the words in the same
// case.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

std::string lower(std::string_view text) { return unicode_lower(text); }
std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::uint64_t round_u64(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  // The bound is 2^64, which a double holds exactly; the largest 64-bit integer itself has no
  // exact double.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Compares against the room left before adding, so the sum cannot wrap round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Shortest decimal form without an exponent; whole values without a fraction.
std::string plain_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest doubles have 309 digits and the smallest need over 320
  // places after the point. 400 bytes hold either, so the result's error code needs no check. 16.0
  // becomes "16" and 0.5 stays "0.5".
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Walks a sensor's readings the way every pass does: types 1 to 8 at each
// index, ending after 16 empty indices. fn answers true to stop.
template <class Fn>
void scan_readings(const HwinfoSdk& sdk, std::int32_t sensor, Fn&& fn) {
  HwinfoReading record;
  std::uint32_t empty = 0;
  for (std::uint32_t index = 0; index <= MAX_READING_INDEX; ++index) {
    bool answered = false;
    for (std::uint32_t type = 1; type <= READING_TYPE_COUNT; ++type) {
      // The record is reused, so it is zeroed before each call; otherwise text or flags of the
      // previous reading could show through fields the SDK leaves alone.
      std::memset(&record, 0, sizeof record);
      if (sdk.reading_call(type, sensor, index, &record) == 0) continue;
      // An answer counts even when the record is marked not present, so such slots keep the walk
      // alive although fn does not see them.
      answered = true;
      if (record.present != 0 && fn(record, type)) return;
    }
    if (answered) {
      // Only consecutive empty indices end the walk. With answers at 0 and 5, the four gaps
      // between them are forgotten at 5 and the count starts again.
      empty = 0;
    } else if (++empty >= EMPTY_INDEX_LIMIT) {
      return;
    }
  }
}

std::string read_sensor_name(const HwinfoSdk& sdk, std::int32_t sensor) {
  char buffer[SENSOR_NAME_BUFFER_LEN];
  // The call's result is not looked at, so the zeroed buffer makes a call that writes nothing read
  // as empty text.
  std::memset(buffer, 0, sizeof buffer);
  sdk.sensor_name_call(sensor, buffer, static_cast<std::uint32_t>(sizeof buffer));
  return sensor_name_from_buffer(buffer, sizeof buffer);
}

bool good_cpu(const std::optional<std::string>& cpu) { return cpu && match_cpu_name(*cpu); }
// A prebuilt system's name can pass as a board name but does not count as settled: it keeps pass C
// searching and makes build_hardware_summary rebuild a cached entry.
bool good_board(const std::optional<std::string>& board) {
  return board && is_board_name(*board) && !is_prebuilt_system_name(*board);
}

// Cores and threads of the CPU sensor.
void count_cores(const HwinfoSdk& sdk, std::int32_t sensor, StaticHardwareInfo& info) {
  // Sets, because the same core or thread turns up under several reading types and must count
  // once. Pairs (0,0), (0,1), (1,0), (1,1) give 2 cores and 4 logical processors.
  std::set<std::uint32_t> cores;
  std::set<std::pair<std::uint32_t, std::uint32_t>> threads;
  std::optional<std::uint64_t> explicit_cores;
  std::optional<std::uint64_t> explicit_threads;
  sdk.per_sensor_call(sensor);
  HwinfoReading r;
  for (std::uint32_t type : CPU_COUNT_READING_TYPES) {
    for (std::uint32_t index = 0; index <= MAX_READING_INDEX; ++index) {
      std::memset(&r, 0, sizeof r);
      // Unlike scan_readings, this walk accepts no gap: the first index without an answer ends the
      // type. A record that answers but is not present is merely skipped.
      if (sdk.reading_call(type, sensor, index, &r) == 0) break;
      if (r.present == 0) continue;
      if (r.reading_code == 11) cores.insert(r.core_index);
      if (r.reading_code == 12 || r.reading_code == 15) threads.emplace(r.core_index, r.thread_index);
      const std::string label = sdk_field_text(r.label);
      if (type == 7) {
        if (auto ct = parse_core_thread(label)) {
          // A thread label proves its core too, so one reading adds to both sets.
          cores.insert(ct->first);
          threads.insert(*ct);
        }
      }
      if (type == 8 && r.value > 0) {
        const std::string l = lower(label);
        // "score" contains "core", so it is ruled out by name. A label may set both counts, and a
        // later match replaces an earlier one.
        if (contains(l, "core") && !contains(l, "score")) explicit_cores = round_u64(r.value);
        if (contains_any(l, {"thread", "logical"})) explicit_threads = round_u64(r.value);
      }
    }
  }
  // A count stated by the SDK beats one derived from labels and indices. With neither, the field
  // stays unset rather than becoming 0.
  if (explicit_cores)
    info.cpuCores = explicit_cores;
  else if (!cores.empty())
    info.cpuCores = cores.size();
  if (explicit_threads)
    info.cpuLogical = explicit_threads;
  else if (!threads.empty())
    info.cpuLogical = threads.size();
}

}  // namespace

// ---- system summary ------------------------------------------------------------------

std::optional<std::string> os_name_from_text(std::string_view text) {
  const std::string l = lower(trim_unicode_whitespace(text));
  // Tested first, since an error sensor named after Windows must not be reported as the operating
  // system by the branches below.
  if (contains(l, "windows hardware errors")) return std::nullopt;
  if (l.size() >= 17 && l.starts_with("operating system:")) {
    // Cut from the original text and not from the lowered copy, so the name keeps its capitals.
    // Only white space can precede the prefix, hence the first ':' is the prefix's own.
    const std::string_view part = text.substr(text.find(':') + 1);
    return clean_os_name(strip_microsoft_prefix(trim_unicode_whitespace(part)));
  }
  if (contains(l, "microsoft windows")) return clean_os_name(strip_microsoft_prefix(text));
  // The bare word "windows" is too weak and needs a version, edition or bit width beside it:
  // "Windows 11" passes, "Windows Update" does not.
  if (contains(l, "windows") && contains_any(l, {"windows 10", "windows 11", " pro", " home", " enterprise",
                                                 " education", "64-bit", "32-bit"}))
    return clean_os_name(strip_microsoft_prefix(text));
  return std::nullopt;
}

std::optional<std::string> os_name_from_reading(const HwinfoReading& reading) {
  if (auto os = os_name_from_text(sdk_field_text(reading.sensor_name))) return os;
  return os_name_from_text(sdk_field_text(reading.sensor_name_alt));
}

// Tells whether a unit field carries operating-system text, such as "64-bit", instead of a unit of
// measure. Pass B relies on this to read names and builds out of the unit column.
bool is_os_value_text(std::string_view text) {
  const std::string t = lower(trim_unicode_whitespace(text));
  if (t.empty() || ascii_iequals(t, "yes/no")) return false;
  return contains_any(t, {"windows", "bit"});
}

std::optional<std::string> arch_from_texts(std::string_view a, std::string_view b) {
  // Either text may hold the hint. The space between them keeps the end of one and the start of
  // the other from forming a word that neither contains.
  const std::string s = lower(fmt::format("{} {}", a, b));
  // x86_64 is the commonest 64-bit name; it must not fall to the 32-bit row.
  if (contains_any(s, {"64-bit", "x64", "amd64", "x86_64", "x86-64"})) return "x64 (64-bit)";
  if (contains_any(s, {"32-bit", "x86"})) return "x86 (32-bit)";
  return std::nullopt;
}

// "CPU [#0]: Model X: Enhanced" gives "Model X": the part between the first two colons, then
// shortened by cpu_name_from_text. Without a second colon the rest of the text is used.
std::optional<std::string> cpu_name_from_cpu_sensor(std::string_view name) {
  if (!lower(name).starts_with("cpu [#")) return std::nullopt;
  const auto part = between_first_colons(name);
  if (!part) return std::nullopt;
  return cpu_name_from_text(trim_unicode_whitespace(*part));
}

// Cuts per-core and per-cluster endings off a label. Text with nothing to cut comes back whole, so
// a result is no proof of a processor name; callers that need one test it with match_cpu_name.
std::optional<std::string> cpu_name_from_text(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  const std::string l = lower(t);
  // Positions are found in the lowered copy but applied to the original. Lowering Unicode text can
  // change its byte length, so the position is clamped to the original's size.
  const auto cut = [&](std::size_t at) {
    return trimmed(std::string_view(t).substr(0, std::min(at, t.size())));
  };
  // Only " core " followed by a digit is a core number. In "Maker Core i5 Core 3 Clock" the first
  // match is followed by "i5" and passed over, the second by "3", which leaves "Maker Core i5".
  for (std::size_t at = l.find(" core "); at != std::string::npos; at = l.find(" core ", at + 1)) {
    const std::string_view after = trim_unicode_whitespace(std::string_view(l).substr(at + 6));
    if (!after.empty() && after.front() >= '0' && after.front() <= '9') {
      std::string before = cut(at);
      if (!before.empty()) return before;
    }
  }
  if (const auto colon = t.find(": "); colon != std::string::npos) {
    std::string h = trimmed(std::string_view(t).substr(0, colon));
    // The text before ": " is accepted only if it mentions a core. Otherwise the whole text, colon
    // included, goes on to the ending search below.
    if (contains(lower(h), "core")) {
      if (h.empty()) return std::nullopt;
      return h;
    }
  }
  // The leftmost ending wins. A word that is not found yields npos, the largest value, so with no
  // match at all cut keeps the entire text.
  std::size_t earliest = std::string::npos;
  for (std::string_view w : {" p-core", " e-core", " p core", " e core", " uncore", " ccd", " ccx"})
    earliest = std::min(earliest, l.find(w));
  std::string result = cut(earliest);
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> gpu_name_from_sensor_name(std::string_view name) {
  if (!is_discrete_gpu_name(name)) return std::nullopt;
  const auto part = between_first_colons(name);
  if (!part) return std::nullopt;
  std::string_view m = trim_unicode_whitespace(*part);
  // Drops a trailing description, so "Model Y GPU Sensor" becomes "Model Y". The search needs a
  // space on both sides, and the text is already trimmed, so a name that ends in " GPU" keeps it.
  m = m.substr(0, m.find(" GPU "));
  m = m.substr(0, m.find(" On Semi"));
  std::string result = trimmed(m);
  if (result.empty()) return std::nullopt;
  return result;
}

// Builds the description from scratch in three passes, each filling only what is still open. It
// fails only when the SDK does not initialise or reports no sensors; an item that is not found
// stays unset or takes a default.
Result<StaticHardwareInfo> build_system_summary(HwinfoSdk& sdk) {
  if (Status init = init_hwinfo_sdk(sdk); !init) return fail(init.error());
  sdk.refresh_call();
  const std::int32_t count = hwinfo_sensor_count(sdk);
  if (count < 1) return fail(HWINFO_NO_SENSORS_TEXT);

  StaticHardwareInfo info;
  std::vector<std::int32_t> system_sensors;
  std::optional<std::int32_t> cpu_sensor;

  // Pass A: names only.
  for (std::int32_t i = 0; i < count; ++i) {
    sdk.per_sensor_call(i);
    const std::string name = read_sensor_name(sdk, i);
    const std::string l = lower(name);
    if (!info.os) info.os = os_name_from_text(name);
    std::optional<std::string> from_sensor;
    if (l.starts_with("cpu [#")) from_sensor = cpu_name_from_cpu_sensor(name);
    // A "cpu [#" sensor overrides any earlier guess, and the last such sensor wins. Name and
    // cpu_sensor are set together so that the cores are counted on the sensor that gave the name.
    if (from_sensor) {
      info.cpu = std::move(from_sensor);
      cpu_sensor = i;
    } else if (!info.cpu) {
      // cpu_name_from_text returns almost any text, so a name from some other sensor must also
      // look like a processor and not like a prebuilt system.
      if (auto c = cpu_name_from_text(name); c && match_cpu_name(*c) && !is_prebuilt_system_name(*c))
        info.cpu = c;
    }
    if (auto g = gpu_name_from_sensor_name(name)) push_unique_name(info.gpuAll, *g);
    if (auto d = drive_name_from_label(name)) push_unique_name(info.diskAll, *d);
    if (is_superio_chip_name(name) || is_pch_name(name)) {
      // The first acceptable board name is taken; afterwards only one that is_better_board_name
      // prefers may replace it, so the sensor order does not decide alone.
      if (auto b = board_name_from_sensor_name(name);
          b && is_board_name(*b) && (!info.motherboard || is_better_board_name(*b, *info.motherboard)))
        info.motherboard = b;
    }
    if (auto m = memory_name_from_sensor_name(name)) push_unique_name(info.memoryAll, *m);
    if (l.starts_with("system:")) {
      if (auto b = board_name_from_system_label(name);
          b && is_board_name(*b) && !is_prebuilt_system_name(*b) &&
          (!info.motherboard || is_better_board_name(*b, *info.motherboard)))
        info.motherboard = b;
    }
    // Only the indices are kept. Pass B reads the details of these sensors alone, which spares a
    // reading walk over the others.
    const std::string lt = lower(trim_unicode_whitespace(name));
    if (lt.starts_with("system:") || lt.starts_with("operating system:")) system_sensors.push_back(i);
  }

  // Pass B: OS details from the system sensors' readings.
  const auto os_done = [&] { return info.os && info.osBuild && info.osArchitecture; };
  if (!os_done()) {
    for (std::int32_t i : system_sensors) {
      sdk.per_sensor_call(i);
      const std::string name = read_sensor_name(sdk, i);
      if (!info.os) info.os = os_name_from_text(name);
      sdk.per_sensor_call(i);
      // The callback answers false throughout, so the whole sensor is walked. Each field is
      // guarded by its own test, and the first reading that fills it wins.
      scan_readings(sdk, i, [&](const HwinfoReading& r, std::uint32_t) {
        const std::string label = sdk_field_text(r.label);
        const std::string unit = sdk_field_text(r.unit);
        const double v = r.value;
        const std::string ll = lower(label);
        // With no unit, or a yes/no unit, the value itself is the number wanted, or the label is
        // the whole answer.
        const bool no_unit = unit.empty() || ascii_iequals(unit, "yes/no");
        const auto whole = [&] { return rnd(v); };
        if (!info.os) {
          info.os = os_name_from_reading(r);
          if (!info.os) {
            if (is_os_value_text(unit)) {
              info.os = clean_os_name(strip_microsoft_prefix(unit));
            } else if (contains_any(ll, {"operating system", "os name", "os version", "windows version",
                                         "windows edition", "product name", "display version"})) {
              // A positive value is appended to the label, so "Windows Version" with 11 becomes
              // "Windows Version 11" before cleaning. A zero or negative value adds nothing and
              // the label stands alone.
              if (no_unit)
                info.os = clean_os_name(v > 0 ? fmt::format("{} {}", label, whole()) : label);
              else
                info.os = clean_os_name(fmt::format("{} {}", label, unit));
            }
          }
        }
        if (!info.osBuild && contains_any(ll, {"build", "version", "display version"})) {
          // Three shapes are handled: a bare number (22631 gives "Build 22631"), operating-system
          // text in the unit, and otherwise label, value and unit joined. In the first shape a
          // value of 0 or less falls back to the label.
          if (no_unit) {
            if (v > 0)
              info.osBuild = fmt::format("Build {}", whole());
            else if (!label.empty())
              info.osBuild = label;
          } else if (is_os_value_text(unit)) {
            info.osBuild = unit;
          } else {
            info.osBuild = trimmed(fmt::format("{} {} {}", label, plain_value(v), unit));
          }
        }
        if (!info.osArchitecture) {
          // The sensor name is paired with the label first, then the label with the unit, since
          // the bit width may sit in either place.
          info.osArchitecture = arch_from_texts(name, label);
          if (!info.osArchitecture) info.osArchitecture = arch_from_texts(label, unit);
        }
        return false;
      });
      // Covers a sensor that answers no readings, for which the callback above does not run.
      if (!info.osArchitecture) info.osArchitecture = arch_from_texts(name, "");
      if (os_done()) break;
    }
  }

  // Pass C: the first reading of the sensors that may still give a name.
  const auto complete = [&] {
    return good_cpu(info.cpu) && good_board(info.motherboard) && !info.gpuAll.empty();
  };
  // Reading values costs far more calls than reading names, so pass C is left out when the earlier
  // passes found everything it could add.
  const bool skip = complete() && !info.memoryAll.empty() && !info.diskAll.empty() && info.os.has_value();
  if (!skip) {
    for (std::int32_t i = 0; i < count; ++i) {
      sdk.per_sensor_call(i);
      const std::string name = read_sensor_name(sdk, i);
      const std::string l = lower(name);
      // A sensor is opened only if its name suggests an item that is still missing. The conditions
      // are evaluated anew for each sensor, so a find narrows the rest of the walk.
      const bool examine =
          (!info.cpu && (l.starts_with("cpu [#") || cpu_name_from_text(name))) ||
          (!info.motherboard && (is_superio_chip_name(name) || is_pch_name(name) ||
                                 lower(trim_unicode_whitespace(name)).starts_with("system:"))) ||
          (info.gpuAll.empty() && is_discrete_gpu_name(name)) ||
          (info.diskAll.empty() && is_drive_health_sensor(name)) ||
          (info.memoryAll.empty() && memory_name_from_sensor_name(name));
      if (!examine) continue;
      sdk.per_sensor_call(i);
      scan_readings(sdk, i, [&](const HwinfoReading& r, std::uint32_t) {
        // Answering false moves on to the next reading. The first reading with a kind ends the
        // walk for this sensor, whether or not its model was accepted.
        if (r.sensor_kind == 0) return false;
        const std::string model = pick_model_name(name, r);
        if (!info.os) info.os = os_name_from_reading(r);
        switch (refine_sensor_kind(name, model, r.sensor_kind)) {
          case SENSOR_KIND_CPU: {
            // Set even when the name is already known, so count_cores reads the last sensor that
            // was classed as a processor here.
            cpu_sensor = i;
            const std::string m = trimmed(model);
            if (!info.cpu && !m.empty() && match_cpu_name(m)) info.cpu = m;
            break;
          }
          case SENSOR_KIND_BOARD:
          case SENSOR_KIND_BOARD_OTHER:
            if (is_board_name(model) && !info.motherboard) {
              std::string m = trimmed(model);
              if (!m.empty()) info.motherboard = std::move(m);
            }
            break;
          case SENSOR_KIND_GPU:
            if (is_gpu_name(model)) push_unique_name(info.gpuAll, model);
            break;
          case SENSOR_KIND_DRIVE:
            if (match_drive_name(model)) push_unique_name(info.diskAll, model);
            break;
          case SENSOR_KIND_MEMORY:
            if (is_memory_name(model)) push_unique_name(info.memoryAll, model);
            break;
          default:
            break;
        }
        return true;
      });
      // Processor, board, GPU and operating system are enough to stop; empty memory or drive lists
      // do not prolong the walk.
      if (complete() && info.os) break;
    }
  }

  if (!info.os) info.os = DEFAULT_OS_NAME;
  if (cpu_sensor) count_cores(sdk, *cpu_sensor, info);
  // convert_hardware_summary and build_sensor_data take the front entry as the primary GPU, so the
  // list must be in rank order before it leaves here.
  info.gpuAll = sort_gpu_names(std::move(info.gpuAll));
  if (!info.osArchitecture) info.osArchitecture = DEFAULT_OS_ARCHITECTURE;
  // Runs after the default was filled in, so found and default names go through the same cleaning.
  info.os = clean_os_name(std::move(info.os));
  return info;
}

// ---- hardware summary ----------------------------------------------------------------

void to_json(Json& j, const HardwareSummary& v) {
  // Starting from an object makes a summary with nothing set come out as {} and not null. Unset
  // values and empty lists are left out, so a reader must take a missing key as unknown.
  j = Json::object();
  const auto opt = [&](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  const auto list = [&](const char* key, const std::vector<std::string>& value) {
    if (!value.empty()) j[key] = value;
  };
  opt("os", v.os);
  opt("osBuild", v.osBuild);
  opt("osArchitecture", v.osArchitecture);
  opt("cpu", v.cpu);
  opt("cpuCores", v.cpuCores);
  opt("cpuLogical", v.cpuLogical);
  opt("motherboard", v.motherboard);
  opt("memory", v.memory);
  list("memoryAll", v.memoryAll);
  opt("gpuPrimary", v.gpuPrimary);
  list("gpuAll", v.gpuAll);
  opt("disk", v.disk);
  list("diskAll", v.diskAll);
}

Guarded<std::optional<HardwareSummary>>& HARDWARE_SUMMARY_CACHE() {
  // Allocated once and deliberately not freed, so the cache stays usable while other static
  // objects are destroyed at exit. The language makes the first initialisation thread-safe.
  static auto* cache = new Guarded<std::optional<HardwareSummary>>();
  return *cache;
}

std::optional<StaticHardwareInfo> read_static_info_cache() {
  auto copy = STATIC_INFO_CACHE().with([](std::optional<StaticHardwareInfo>& cached) { return cached; });
  // Two cases end as "nothing cached": the guard could not be entered, or it was entered and the
  // slot was empty.
  return copy ? *copy : std::nullopt;
}

HardwareSummary convert_hardware_summary(const StaticHardwareInfo& info) {
  HardwareSummary s;
  s.os = info.os;
  s.osBuild = info.osBuild;
  s.osArchitecture = info.osArchitecture;
  s.cpu = info.cpu;
  s.cpuCores = info.cpuCores;
  s.cpuLogical = info.cpuLogical;
  s.motherboard = info.motherboard;
  s.memoryAll = info.memoryAll;
  s.gpuAll = info.gpuAll;
  s.diskAll = info.diskAll;
  // The single names are the front entries of the lists, so the order of each list decides which
  // GPU, drive or memory name is shown as the main one.
  if (!s.memoryAll.empty()) s.memory = s.memoryAll.front();
  if (!s.gpuAll.empty()) s.gpuPrimary = s.gpuAll.front();
  if (!s.diskAll.empty()) s.disk = s.diskAll.front();
  return s;
}

void store_hardware_summary(const HardwareSummary& summary) {
  (void)HARDWARE_SUMMARY_CACHE().with([&](std::optional<HardwareSummary>& cached) { cached = summary; });
}

// Returns the cached description if its names still hold up, else rebuilds and stores it. A
// missing processor or board name is accepted; a name that is present but fails its test forces
// the rebuild.
Result<StaticHardwareInfo> build_hardware_summary(HwinfoSdk& sdk) {
  auto reused = STATIC_INFO_CACHE().with([](std::optional<StaticHardwareInfo>& cached) {
    std::optional<StaticHardwareInfo> copy;
    if (cached && (!cached->cpu || match_cpu_name(*cached->cpu)) &&
        (!cached->motherboard || good_board(cached->motherboard)))
      copy = cached;
    return copy;
  });
  if (reused && *reused) return std::move(**reused);
  // Cleared before the rebuild, so a failure leaves an empty cache and not the rejected entry. The
  // walk itself runs outside this cache's guard.
  clear_static_info_cache();
  auto built = build_system_summary(sdk);
  if (!built) return built;
  (void)STATIC_INFO_CACHE().with([&](std::optional<StaticHardwareInfo>& cached) { cached = *built; });
  return built;
}

// Loads the SDK, then builds the summary under the HWINFO_SDK guard. Two errors are told apart: an
// empty outer result means the guard could not be entered, while the inner one carries the build's
// own failure.
Result<StaticHardwareInfo> read_hardware_summary_hwinfo() {
  if (Status loaded = load_hwinfo_sdk(); !loaded) return fail(loaded.error());
  auto result = HWINFO_SDK().with([](std::optional<HwinfoSdk>& state) -> Result<StaticHardwareInfo> {
    if (!state) return fail(HWINFO_SDK_NOT_LOADED_TEXT);
    return build_hardware_summary(*state);
  });
  if (!result) return fail(HWINFO_LOCK_POISONED_TEXT);
  return std::move(*result);
}

// Prefers the static description, because build_sensor_data stores improved names there; the
// converted copy is second choice, and the SDK walk runs only when both are empty. Errors are not
// stored, so the next call tries again.
Result<HardwareSummary> read_hardware_summary() {
  if (auto cached = read_static_info_cache()) return convert_hardware_summary(*cached);
  auto stored = HARDWARE_SUMMARY_CACHE().with([](std::optional<HardwareSummary>& cached) { return cached; });
  if (stored && *stored) return std::move(**stored);
  auto info = read_hardware_summary_hwinfo();
  if (!info) return fail(info.error());
  HardwareSummary summary = convert_hardware_summary(*info);
  store_hardware_summary(summary);
  return summary;
}

void log_hardware_summary_once() {
  static std::atomic<bool> logged{false};
  // exchange marks the work as taken before it starts, so of several threads one proceeds. A
  // failed read is not repeated, since the flag stays set.
  if (logged.exchange(true)) return;
  auto info = read_hardware_summary_hwinfo();
  if (!info) {
    log_warn(T, "读取本机硬件概要失败（HWiNFO）: {}", info.error());
    return;
  }
  const HardwareSummary summary = convert_hardware_summary(*info);
  store_hardware_summary(summary);
  std::string text;
  try {
    // SDK text may hold bytes that are not UTF-8, on which a plain dump throws; the replace
    // handler substitutes them. The summary is stored before this point and survives a failed
    // dump.
    text = Json(summary).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  log_info(T, "硬件资源名称（JSON）:\n{}", text);
}

// ---- memory modules --------------------------------------------------------------------

const std::vector<std::string>& memory_module_names() {
  static std::once_flag once;
  static std::vector<std::string>* names = new std::vector<std::string>();
  std::call_once(once, [] { *names = query_memory_modules(); });
  return *names;
}

std::vector<std::string> query_memory_modules() {
  const auto output = run_powershell(MEMORY_MODULE_SCRIPT);
  if (!output) return {};
  std::vector<std::pair<std::uint32_t, std::string>> scored;
  for (const WmiMemoryChip& chip : parse_memory_chips(*output)) {
    auto name = memory_module_name(chip.Manufacturer, chip.PartNumber);
    if (!name) continue;
    const std::uint32_t score = memory_module_score(chip.Manufacturer, chip.PartNumber, *name);
    scored.emplace_back(score, std::move(*name));
  }
  // Highest score first, then byte order of the name, so the result does not depend on the order
  // of the slots. Identical modules stay in the list once per module.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> names;
  for (auto& [score, name] : scored) names.push_back(std::move(name));
  return names;
}

// Accepts an array or a single object, the form PowerShell's JSON conversion gives a lone result.
// Unreadable text yields an empty list, and an array element that cannot be decoded is dropped
// without losing the others.
std::vector<WmiMemoryChip> parse_memory_chips(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return {};
  const auto decode = [](const Json& v) -> std::optional<WmiMemoryChip> {
    if (!v.is_object()) return std::nullopt;
    WmiMemoryChip chip;
    for (const auto& [key, field] :
         {std::pair{"Manufacturer", &chip.Manufacturer}, std::pair{"PartNumber", &chip.PartNumber}}) {
      const auto it = v.find(key);
      // A missing key leaves the field at its default, but a value that is present and not a
      // string, null included, rejects the chip.
      if (it == v.end()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    return chip;
  };
  std::vector<WmiMemoryChip> chips;
  if (parsed->is_array()) {
    for (const Json& element : *parsed)
      if (auto chip = decode(element)) chips.push_back(std::move(*chip));
  } else if (auto chip = decode(*parsed)) {
    chips.push_back(std::move(*chip));
  }
  return chips;
}

// Firmware fields arrive padded with blanks, NULs and control characters. These are removed, and
// placeholder texts such as "not specified" count as no value.
std::optional<std::string> clean_memory_field(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  std::string kept;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size()) {
      const auto next = static_cast<unsigned char>(t[i + 1]);
      // Both bytes of the pair are dropped. C2 followed by anything else starts a printable
      // character and is kept.
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(t[i]);
  }
  // Trimmed again because blanks can hide behind the padding: "ABC", a space and two NULs still
  // ends in a space once the NULs are gone.
  std::string result = trimmed(kept);
  if (result.empty() || ascii_iequals(result, "unknown") || ascii_iequals(result, "not specified") ||
      ascii_iequals(result, "to be filled by o.e.m."))
    return std::nullopt;
  return result;
}

// Maps a four-digit manufacturer code to a brand, ignoring case, so "029e" gives Corsair. An
// unlisted code or another length gives nothing, and memory_module_name then turns to the part
// number.
std::optional<std::string> jedec_memory_brand(std::string_view text) {
  const std::string code = ascii_upper(trim_unicode_whitespace(text));
  if (code.size() != 4) return std::nullopt;
  if (code == "0098" || code == "0198" || code == "5105") return "Kingston";
  if (code == "029E") return "Corsair";
  if (code == "04CD" || code == "04CB") return "Samsung";
  if (code == "00AD" || code == "00DA" || code == "00CE" || code == "00D0") return "SK hynix";
  if (code == "04EF") return "G.Skill";
  if (code == "859B") return "Crucial";
  return std::nullopt;
}

std::optional<std::string> normalise_memory_brand(std::string_view text) {
  const std::string p = ascii_upper(trim_unicode_whitespace(text));
  if (p.empty()) return std::nullopt;
  // Rows are tried from top to bottom and the first match wins. Most look at the start of the part
  // number only, while "FURY" and "HYPERX" count anywhere in it.
  const auto starts = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view w) { return p.starts_with(w); });
  };
  if (starts({"LD4A"})) return "Lexar";
  if (starts({"KVR", "HX"}) || contains_any(p, {"FURY", "HYPERX"})) return "Kingston";
  if (starts({"CMK", "CMR", "CMW", "DOMINATOR"})) return "Corsair";
  if (starts({"F4-", "FL"})) return "G.Skill";
  if (starts({"HMA", "HMC", "M391"})) return "SK hynix";
  if (starts({"M471", "M378"})) return "Samsung";
  if (starts({"BL", "CT"})) return "Crucial";
  if (starts({"ADATA", "AD4"})) return "ADATA";
  return std::nullopt;
}

namespace {
bool is_hex_code(const std::string& text) {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
         });
}
}  // namespace

// Brand plus part number. A hex code is translated and not shown raw, any other maker text is used
// as it stands, and the part number's prefix is the last resort: "029E" with "CMK16" gives
// "Corsair CMK16". With no brand the part stands alone, and with neither there is no name.
std::optional<std::string> memory_module_name(std::string_view manufacturer, std::string_view part_number) {
  const auto part = clean_memory_field(part_number);
  const auto maker = clean_memory_field(manufacturer);
  std::optional<std::string> brand;
  if (maker && is_hex_code(*maker))
    brand = jedec_memory_brand(*maker);
  else if (maker)
    brand = maker;
  if (!brand) brand = normalise_memory_brand(part_number);
  if (!brand) return part;
  // Keeps a field that merely repeats the brand from giving the same word twice.
  if (!part || ascii_iequals(*part, *brand)) return brand;
  return fmt::format("{} {}", *brand, *part);
}

// Rates how much is known: 100 for a spelled-out maker or 40 for a known code, 30 for a known
// prefix, 10 for a part number, and up to 48 for length. "029E" with "CMK16" and the 13-letter
// "Corsair CMK16" scores 40 + 30 + 10 + 13 = 93.
std::uint32_t memory_module_score(std::string_view manufacturer, std::string_view part_number,
                                  std::string_view name) {
  std::uint32_t score = 0;
  if (const auto maker = clean_memory_field(manufacturer))
    score += is_hex_code(*maker) ? (jedec_memory_brand(*maker) ? 40 : 0) : 100;
  if (normalise_memory_brand(part_number)) score += 30;
  if (clean_memory_field(part_number)) score += 10;
  score += static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 48));
  return score;
}

// ---- sensor data builder ------------------------------------------------------------------

std::string metric_fan_display_name(std::string_view name) {
  const std::string k = fan_label_key(name);
  std::string d;
  if (k == "cpu" || k == "cpu fan" || k == "cpu_fan") {
    d = "CPU Fan";
  } else if (k == "cpu opt" || k == "cpu_opt") {
    d = "CPU OPT";
  } else if (k == "pump" || k == "water pump") {
    d = "Pump";
  } else if (k == "aio pump") {
    d = "AIO Pump";
  } else if (k == "system" || k == "sys fan" || k == "system fan") {
    d = "System Fan";
  } else if (auto n = system_fan_number(k)) {
    // Blanks, '-' and '_' are removed so that "fan 2", "fan-2" and "fan_2" are alike. A key that
    // then starts with "fan" shows as "Fan 2"; "sys_fan2" shows as "System Fan 2", and number 0
    // drops the digit.
    const std::string lowered = lower(trim_unicode_whitespace(k));
    std::string compact;
    for (std::string_view w : split_unicode_words(lowered)) compact += w;
    std::erase_if(compact, [](char c) { return c == '-' || c == '_'; });
    d = *n == 0                      ? std::string("System Fan")
        : compact.starts_with("fan") ? fmt::format("Fan {}", *n)
                                     : fmt::format("System Fan {}", *n);
  } else if (is_system_fan_label(name) && contains_any(k, {"chassis", "case"})) {
    d = "Chassis Fan";
  } else if (is_system_fan_label(name) && contains_any(k, {"sys", "system"})) {
    d = "System Fan";
  } else if (const auto colon = name.rfind(':');
             colon != std::string_view::npos && !trimmed(name.substr(colon + 1)).empty()) {
    d = trimmed(name.substr(colon + 1));
  } else {
    d = trimmed(name);
  }
  return d;
}

namespace {

void add_metric_fan(std::set<std::string>& seen, std::vector<FanCandidate>& list, const SensorValue& entry,
                    std::int32_t priority, NameFacts& facts) {
  // Rejected before the id is recorded in seen, so a reading refused in one list does not block
  // the same id from a later list.
  if (priority < 0 || !facts.fan_id()) return;
  std::string key = trimmed(entry.sensorId);
  // insert reports false for an id already held, so the first entry wins. A blank id is refused
  // because it could not be told from another blank one.
  if (key.empty() || !seen.insert(std::move(key)).second) return;
  list.push_back(FanCandidate{
      priority, FanSensorValue{entry.sensorId, entry.sensorName, facts.fan_display_name(), entry.value}});
}

}  // namespace

void add_metric_fan(std::set<std::string>& seen, std::vector<FanCandidate>& list, const SensorValue& entry,
                    std::int32_t priority) {
  NameFacts facts(entry.sensorId, entry.sensorName);
  add_metric_fan(seen, list, entry, priority, facts);
}

void build_sensor_data(HardwareSensorData& data, const HwinfoSdk& sdk) {
  ReadingFactsTable facts;
  build_sensor_data(data, sdk, facts);
}

// Completes a payload in place. If no summary can be had, it returns with data untouched. The
// order matters: names first, then the description built from them, then the fans, then the
// dashboard.
void build_sensor_data(HardwareSensorData& data, const HwinfoSdk& sdk, ReadingFactsTable& facts) {
  // The snapshot has initialised the SDK already; the walk only reads it.
  HwinfoSdk bound = sdk;
  auto summary = build_hardware_summary(bound);
  if (!summary) return;
  const StaticHardwareInfo& s = *summary;

  if (auto c = choose_cpu_name(data, s, facts)) data.cpu.name = std::move(c);
  if (auto b = choose_board_name(data, s, facts)) data.motherboard.name = std::move(b);
  if (auto m = choose_memory_name(data, s.memoryAll, facts)) {
    std::vector<std::string> modules;
    for (const std::string& n : s.memoryAll)
      if (is_memory_module_name(n)) modules.push_back(n);
    // Prefers the entries that name real modules and falls back to the chosen name alone. The name
    // is copied here and moved only afterwards.
    data.memory.names = modules.empty() ? std::vector<std::string>{*m} : std::move(modules);
    data.memory.name = std::move(m);
  }
  data.gpu.names = sort_gpu_names(!s.gpuAll.empty() ? s.gpuAll : data.gpu.names);
  data.gpu.name = data.gpu.names.empty() ? std::nullopt : std::optional<std::string>(data.gpu.names.front());
  if (!data.disk.totalMb) data.disk.totalMb = s.diskTotalMb;

  // A second description joins the summary with the names just put into data. It is what the cache
  // and the dashboard receive, so both show the same choices.
  StaticHardwareInfo t;
  t.cpuCores = s.cpuCores;
  t.cpuLogical = s.cpuLogical;
  t.os = s.os;
  t.osBuild = s.osBuild;
  t.osArchitecture = s.osArchitecture;
  t.diskAll = s.diskAll;
  t.diskTotalMb = data.disk.totalMb;
  t.memoryAll = !data.memory.names.empty() ? data.memory.names : s.memoryAll;
  t.gpuAll = sort_gpu_names(!data.gpu.names.empty() ? data.gpu.names : s.gpuAll);
  t.cpu = choose_cpu_name(data, s, facts);
  t.motherboard = choose_board_name(data, s, facts);
  data.staticInfo = t;
  (void)STATIC_INFO_CACHE().with([&](std::optional<StaticHardwareInfo>& cached) { cached = t; });

  // One set spans all three lists, so a fan reported in several places appears once. The
  // processor's list comes first, and its entry and priority are the ones kept.
  std::set<std::string> seen;
  std::vector<FanCandidate> cpu_fans;
  for (const SensorValue& e : data.cpu.fan) {
    NameFacts& f = facts.of(e);
    add_metric_fan(seen, cpu_fans, e, f.fan_priority(true), f);
  }
  for (const auto* list : {&data.motherboard.fan, &data.other})
    for (const SensorValue& e : *list) {
      NameFacts& f = facts.of(e);
      add_metric_fan(seen, cpu_fans, e, f.fan_priority(false), f);
    }
  std::stable_sort(cpu_fans.begin(), cpu_fans.end(), fan_candidate_order);

  // GPU fans have their own set and list. They share one priority, so their order comes from the
  // display name.
  std::set<std::string> gpu_seen;
  std::vector<FanCandidate> gpu_fans;
  for (const SensorValue& e : data.gpu.fan)
    add_metric_fan(gpu_seen, gpu_fans, e, GPU_FAN_PRIORITY, facts.of(e));
  std::stable_sort(gpu_fans.begin(), gpu_fans.end(), fan_candidate_order);

  // Reset first, since data may still hold the fans of an earlier build and the loops below only
  // append.
  data.metricFans = MetricFans{};
  for (FanCandidate& c : cpu_fans) data.metricFans.cpu.push_back(std::move(c.fan));
  for (FanCandidate& c : gpu_fans) data.metricFans.gpu.push_back(std::move(c.fan));

  data.dashboard = build_dashboard(data, t, facts);
}

// ---- dashboard --------------------------------------------------------------------------

std::int64_t rnd(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is itself a valid result, so only smaller values are clamped; +2^63 is already one too
  // many, hence >= above.
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

namespace {

std::mutex& drive_source_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
DriveSpaceSource& drive_source() {
  static auto* source = new DriveSpaceSource();
  return *source;
}

std::vector<DriveSpace> current_drive_space() {
  // The source is copied under the lock and called after its release, so a slow source does not
  // hold up set_drive_space_source, and one that calls it does not deadlock. An empty source means
  // the mount table is read.
  DriveSpaceSource source;
  {
    std::lock_guard<std::mutex> lock(drive_source_mutex());
    source = drive_source();
  }
  return source ? source() : mounted_drive_space();
}

// A best pick: a later entry replaces only with a strictly higher score.
struct Best {
  std::optional<std::int32_t> score;
  std::optional<std::int64_t> value;
  // A negative score means "not a candidate". Offers of 45 at score 90, 60 at 90 and 50 at 95
  // leave 45, still 45, then 50; with no accepted offer value stays unset.
  void offer(std::int32_t s, double v) {
    if (s < 0 || (score && s <= *score)) return;
    score = s;
    value = rnd(v);
  }
};

void keep_max(std::optional<std::int64_t>& slot, double v) {
  const std::int64_t r = rnd(v);
  if (!slot || r > *slot) slot = r;
}

}  // namespace

// The label's own class comes first; a name merely recognised as a processor fan gets the weak key
// 20, and -1 keeps the reading out.
std::int32_t dashboard_cpu_fan_key(std::string_view name) {
  const std::int32_t c = classify_fan_label(name);
  if (c >= 0) return c;
  return is_cpu_fan_label(name) ? 20 : -1;
}

// Expects lower-case text. The exclusions come first because limit readings also carry the good
// words: "cpu package distance to tjmax" would otherwise score 95.
std::int32_t dashboard_cpu_temperature_score(std::string_view l) {
  if (contains_any(l, {"distance", "tjmax", "critical", "throttl", "limit"})) return -1;
  if (contains(l, "enhanced cpu package")) return 100;
  if (contains(l, "cpu package") || contains(l, "cpu (weighted")) return 95;
  if (contains(l, "package") && contains(l, "cpu")) return 90;
  if (contains(l, "dts") && contains_any(l, {"p-core", "e-core"})) return 50;
  if (contains(l, "cpu") && contains(l, "temp")) return 40;
  return -1;
}

// Expects lower-case text. Specific places go before the general word: "gpu hot spot temperature"
// scores 95 and not 60, and "gpu memory junction temperature" reaches 80. The exclusions also
// remove chipset readings.
std::int32_t dashboard_gpu_temperature_score(std::string_view l) {
  if (contains_any(l, {"limit", "threshold", "distance", "tjmax", "pch", "platform controller"})) return -1;
  if (contains_any(l, {"hot spot", "hotspot"})) return 95;
  if (contains(l, "gpu temperature") && !contains_any(l, {"memory", "junction"})) return 90;
  if (contains(l, "memory junction")) return 80;
  if (contains(l, "temperature")) return 60;
  return -1;
}

namespace {

// Leaves out bus clocks and effective clocks, which are not the frequency a core is set to run at.
bool plain_cpu_clock(std::string_view l) {
  return contains(l, "clock") && !contains(l, "bus") && !contains(l, "effective");
}

}  // namespace

// The average effective clock is named outright because plain_cpu_clock refuses "effective".
// "p-core 0 clock" passes this test and the core test below; "e-core 0 clock" passes only the
// latter.
bool is_preferred_cpu_clock(std::string_view l) {
  return contains(l, "average effective clock") || (contains(l, "p-core") && plain_cpu_clock(l));
}

bool is_core_cpu_clock(std::string_view l) { return contains(l, "core") && plain_cpu_clock(l); }

namespace {

// Whether a device number is a disk or partition the kernel lists as a block
// device, loop devices (images) and RAM disks aside.
bool is_drive_device(dev_t dev) {
  // The link is named by number, so it is resolved to a path that ends in the device's name, which
  // the loop below can test. File systems without a block device, such as proc, have no link here
  // and fail.
  const std::string link = fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev));
  std::error_code ec;
  const std::string target = std::filesystem::canonical(link, ec).string();
  if (ec) return false;
  for (std::string_view virtual_kind : {"/loop", "/ram", "/zram"})
    if (target.find(virtual_kind) != std::string::npos) return false;
  return true;
}

// Gives the size and free space of the file system at a path. With a set, a device number counts
// only the first time; nullptr turns that off for the root fallback.
std::optional<DriveSpace> space_of(const std::string& path, std::set<dev_t>* seen) {
  struct stat st {};
  struct statvfs vfs {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (seen && !seen->insert(st.st_dev).second) return std::nullopt;
  // Zero blocks marks a pseudo file system that has no space of its own.
  if (::statvfs(path.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return std::nullopt;
  // Block counts are in f_frsize units and widened before multiplying: 1,000,000 blocks of 4096
  // bytes are 4,096,000,000 bytes, too many for 32 bits.
  return DriveSpace{static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                    static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize};
}

}  // namespace

// Each line starts with source and mount point, and the remaining fields are not needed. A device
// mounted in several places, as with bind mounts, is counted once through its device number.
std::vector<DriveSpace> drive_space_of_mounts(std::string_view mount_table) {
  std::vector<DriveSpace> drives;
  std::set<dev_t> seen;
  std::istringstream lines{std::string(mount_table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, target;
    if (!(fields >> source >> target)) continue;
    // Mount points escape blanks as octal.
    std::string path;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '\\' && i + 3 < target.size()) {
        // The kernel writes three octal digits: "\040" is 4 * 8 = 32, a space, so
        // "/mnt/My\040Disk" becomes "/mnt/My Disk". stat needs the decoded path.
        path.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        path.push_back(target[i]);
      }
    }
    // Loop devices hold images, not drives.
    if (source.starts_with("/dev/loop")) continue;
    // A drive is named by its device node, or (a root mounted as /dev/root,
    // a source naming no node) known by the device number of what it holds.
    if (!source.starts_with("/dev/")) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !is_drive_device(st.st_dev)) continue;
    }
    if (auto space = space_of(path, &seen)) drives.push_back(*space);
  }
  // No drive in sight (a container's overlay root, a shared folder of a
  // virtual machine): the file system the system runs from stands for it.
  if (drives.empty())
    if (auto root = space_of("/", nullptr)) drives.push_back(*root);
  return drives;
}

std::vector<DriveSpace> mounted_drive_space() {
  // Lists the mounts this process can see. If it cannot be opened the text stays empty, and
  // drive_space_of_mounts falls back to the root file system.
  std::ifstream mounts("/proc/self/mounts");
  std::stringstream text;
  text << mounts.rdbuf();
  return drive_space_of_mounts(text.str());
}

// Replaces where the dashboard gets its drive space; an empty function brings back the mount
// table.
void set_drive_space_source(DriveSpaceSource source) {
  std::lock_guard<std::mutex> lock(drive_source_mutex());
  drive_source() = std::move(source);
}

HardwareDashboard build_dashboard(const HardwareSensorData& data, const StaticHardwareInfo& t) {
  ReadingFactsTable facts;
  return build_dashboard(data, t, facts);
}

// Reads data and t without changing them. data.metricFans should be filled beforehand, as
// build_sensor_data does; otherwise the fan figures come from the raw lists. A figure without a
// fitting reading stays unset.
HardwareDashboard build_dashboard(const HardwareSensorData& data, const StaticHardwareInfo& t,
                                  ReadingFactsTable& facts) {
  HardwareDashboard d;

  // Holds pointers into data, which outlives them here. Processor fans come first, then the
  // board's, and the mixed list adds only board fans and pumps; the order decides ties and which
  // pump is shown.
  std::vector<const SensorValue*> fans;  // stream F
  for (const auto& e : data.cpu.fan) fans.push_back(&e);
  for (const auto& e : data.motherboard.fan) fans.push_back(&e);
  for (const auto& e : data.other) {
    NameFacts& f = facts.of(e);
    if (f.board_fan() || f.pump()) fans.push_back(&e);
  }
  std::vector<const SensorValue*> temps;  // stream T
  for (const auto& e : data.cpu.temperature) temps.push_back(&e);
  for (const auto& e : data.motherboard.temperature) temps.push_back(&e);
  for (const auto& e : data.other)
    if (facts.of(e).cpu_package()) temps.push_back(&e);

  // CPU
  std::set<std::uint32_t> cores;
  // Counted from reading labels as a stand-by, used only when t has no counts.
  std::set<std::pair<std::uint32_t, std::uint32_t>> threads;
  for (const auto* list : {&data.cpu.usage, &data.cpu.other})
    for (const SensorValue& e : *list)
      if (const auto& ct = facts.of(e).core_thread()) {
        cores.insert(ct->first);
        threads.insert(*ct);
      }
  d.cpu.name = choose_cpu_name(data, t, facts);
  if (t.cpuCores)
    d.cpu.cores = t.cpuCores;
  else if (!cores.empty())
    d.cpu.cores = cores.size();
  if (t.cpuLogical)
    d.cpu.logical = t.cpuLogical;
  else if (!threads.empty())
    d.cpu.logical = threads.size();
  for (const SensorValue& e : data.cpu.usage)
    if (facts.of(e).total_cpu_usage()) {
      d.cpu.usage = rnd(e.value);
      break;
    }
  {
    Best best;
    for (const SensorValue* e : temps) best.offer(facts.of(*e).cpu_temperature_score(), e->value);
    d.cpu.temperature = best.value;
  }
  if (!data.cpu.power.empty()) {
    // Starts with the first power reading, which stays if none is for the whole package.
    const SensorValue* pick = &data.cpu.power.front();
    for (const SensorValue& e : data.cpu.power)
      if (facts.of(e).package_power()) {
        pick = &e;
        break;
      }
    d.cpu.power = rnd(pick->value);
  }
  {
    // Both maxima are gathered in one walk, and the fallback is used only if no preferred clock
    // was seen.
    std::optional<std::int64_t> p1, p2;
    for (const SensorValue& e : data.cpu.frequency) {
      NameFacts& f = facts.of(e);
      if (f.preferred_clock()) keep_max(p1, e.value);
      if (f.core_clock()) keep_max(p2, e.value);
    }
    d.cpu.frequency = p1 ? p1 : p2;
  }
  {
    const FanSensorValue* chosen = nullptr;
    std::int32_t chosen_key = 0;
    for (const FanSensorValue& e : data.metricFans.cpu) {
      NameFacts& f = facts.of(e);
      if (!f.fan_id() || !(e.value > 0) || f.pump()) continue;
      const std::int32_t key = f.cpu_fan_key();
      // The highest key wins and equal keys go to the faster fan: 900 and 1200 at key 20 give
      // 1200. Pumps and stopped fans were skipped above.
      if (!chosen || key > chosen_key || (key == chosen_key && e.value >= chosen->value)) {
        chosen = &e;
        chosen_key = key;
      }
    }
    if (chosen) {
      d.cpu.fan = rnd(chosen->value);
    } else {
      // No ranked fan is turning, so the raw stream is searched. Here equal keys keep the first
      // fan and not the faster one.
      Best best;
      for (const SensorValue* e : fans) {
        NameFacts& f = facts.of(*e);
        if (!f.fan_id() || e->value <= 0) continue;
        best.offer(f.cpu_fan_key(), e->value);
      }
      d.cpu.fan = best.value;
    }
  }

  // GPU
  {
    const auto names = sort_gpu_names(!data.gpu.names.empty() ? data.gpu.names : t.gpuAll);
    if (!names.empty()) d.gpu.name = names.front();
  }
  d.gpu.bus = data.gpu.busType;
  for (const SensorValue& e : data.gpu.usage)
    if (facts.of(e).gpu_utilization()) {
      d.gpu.usage = rnd(e.value);
      break;
    }
  if (!d.gpu.usage)
    for (const SensorValue& e : data.gpu.usage)
      if (facts.of(e).d3d_usage()) keep_max(d.gpu.usage, e.value);
  {
    Best best;
    for (const SensorValue& e : data.gpu.temperature)
      best.offer(facts.of(e).gpu_temperature_score(), e.value);
    d.gpu.temperature = best.value;
  }
  if (!data.metricFans.gpu.empty()) {
    // The first turning fan is shown. If all stand still the front one stays picked, so an idle
    // card reports its resting value and not a blank.
    const FanSensorValue* pick = &data.metricFans.gpu.front();
    for (const FanSensorValue& e : data.metricFans.gpu)
      if (e.value > 0) {
        pick = &e;
        break;
      }
    d.gpu.fan = rnd(pick->value);
  } else {
    for (const SensorValue& e : data.gpu.fan)
      if (e.value > 0) keep_max(d.gpu.fan, e.value);
  }
  if (!data.gpu.power.empty()) d.gpu.power = rnd(data.gpu.power.front().value);

  // Motherboard
  d.motherboard.name = choose_board_name(data, t, facts);
  if (!d.motherboard.name) d.motherboard.name = t.motherboard;

  // Memory
  d.memory.name = choose_memory_name(data, t.memoryAll, facts);
  if (data.memorySummary.usage) d.memory.usage = rnd(*data.memorySummary.usage);
  {
    // A missing amount counts as 0 and leaves its own field unset. The total is rounded from the
    // sum and not from the rounded parts: 7.6 and 7.7 show as 8 and 8, but total 15.
    const double u = data.memorySummary.usedMb.value_or(0);
    const double f = data.memorySummary.freeMb.value_or(0);
    if (u > 0) d.memory.usedGb = rnd(u / MB_PER_GB);
    if (f > 0) d.memory.freeGb = rnd(f / MB_PER_GB);
    if (u + f > 0) d.memory.totalGb = rnd((u + f) / MB_PER_GB);
  }

  // Disk
  for (const std::string& n : t.diskAll)
    if (match_drive_name(n) && !is_board_name(n)) {
      d.disk.name = n;
      break;
    }
  if (!d.disk.name)
    for (const SensorValue& e : data.other)
      if (const auto& n = facts.of(e).drive_name()) {
        d.disk.name = n;
        break;
      }
  {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    for (const DriveSpace& drive : current_drive_space()) {
      total = saturating_add(total, drive.total);
      free = saturating_add(free, drive.free);
    }
    if (total > 0) {
      // Clamped because the unsigned subtraction would wrap if a source reported more free than
      // total space.
      const std::uint64_t used = free > total ? 0 : total - free;
      const double total_mb = static_cast<double>(total) / BYTES_PER_MB;
      const double used_mb = static_cast<double>(used) / BYTES_PER_MB;
      const double free_mb = static_cast<double>(free) / BYTES_PER_MB;
      d.disk.freeGb = rnd(free_mb / MB_PER_GB);
      // A share of all drives together: 500 total with 125 free gives 375 / 500 * 100 = 75. The
      // total is above zero here, so the division is defined.
      d.disk.usage = rnd(used_mb / total_mb * 100);
      d.disk.usedGb = rnd(used_mb / MB_PER_GB);
      d.disk.totalGb = rnd(total_mb / MB_PER_GB);
    }
  }
  for (const SensorValue& e : data.other)
    if (facts.of(e).drive_temperature()) keep_max(d.disk.temperature, e.value);
  if (!d.disk.temperature)
    for (const SensorValue& e : data.motherboard.temperature) keep_max(d.disk.temperature, e.value);

  // Cooling
  for (const SensorValue* e : fans)
    if (NameFacts& f = facts.of(*e); f.fan_id() && f.pump() && !(e->value <= 0)) {
      d.cooling.pumpFan = rnd(e->value);
      break;
    }
  {
    // Chosen by label score and not by speed; among equal scores the first turning fan in the
    // stream stays.
    Best best;
    for (const SensorValue* e : fans) {
      NameFacts& f = facts.of(*e);
      if (!f.fan_id() || e->value <= 0) continue;
      best.offer(f.chassis_fan_score(), e->value);
    }
    d.cooling.chassisFan = best.value;
  }

  // System
  d.system.os = clean_os_name(t.os);
  d.system.build = t.osBuild;
  d.system.arch = t.osArchitecture;
  return d;
}

}  // namespace zl
