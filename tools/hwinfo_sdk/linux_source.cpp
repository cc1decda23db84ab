// Live mode: the machine's own sensors, named the way the application's
// classifier sorts them ("CPU [#0]: <model>: Enhanced", "System: <machine>",
// "dGPU [#0]: <adapter>", "Drive: <model> (<device>)", "Network: <name>").
// What never changes (topology, names, which files exist) is found once at
// init; every refresh reads only the value files and computes rates from
// the previous refresh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk_model.h"

namespace zl_sdk {
namespace {

using Clock = std::chrono::steady_clock;

// ---- small file helpers ----------------------------------------------------

std::optional<std::string> read_text(const std::string& path, std::size_t limit = 1 << 20) {
  // O_NONBLOCK keeps an open or read from hanging on a file that would otherwise wait for data.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An error part way discards what was already read, so a caller gets a complete text or
    // nothing, never a torn one.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is tested after a whole buffer is added, so the result can exceed it by up to one
    // buffer less a byte. It bounds memory and is not an exact cut.
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

// NUL counts as blank here too, so padding at the end of a kernel or firmware text is dropped
// along with the newline.
std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Gives the trimmed content of a one-value file. A blank file counts as missing, so callers can
// chain value_or() to a fallback without testing for an empty string.
std::optional<std::string> read_line(const std::string& path) {
  auto text = read_text(path, 4096);
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Uses a stack buffer rather than read_text because this runs for many value files on each
// refresh. Text after the number is ignored, so "16.0 GT/s" gives 16; a file that does not start
// with a number gives nullopt.
std::optional<double> read_number(const std::string& path) {
  char buf[64];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  if (end == buf) return std::nullopt;
  return v;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Skips names starting with a dot, which covers "." and "..". A folder that cannot be opened gives
// an empty list, so discovery loops simply do nothing on machines without that part of sysfs.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // Natural order, so hwmon10 follows hwmon9.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      // Where both names have a digit at the same point, the whole runs are compared as numbers.
      // For hwmon9 and hwmon10 the runs are "9" and "10"; the shorter run is the smaller number,
      // so hwmon9 comes first.
      if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
        std::size_t ie = i, je = j;
        while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
        while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
        const std::string_view na(a.data() + i, ie - i), nb(b.data() + j, je - j);
        if (na.size() != nb.size()) return na.size() < nb.size();
        // Runs of equal length order the same as text and as numbers, so no conversion is needed
        // and long runs cannot overflow.
        if (na != nb) return na < nb;
        i = ie, j = je;
        continue;
      }
      if (a[i] != b[j]) return a[i] < b[j];
      ++i, ++j;
    }
    // One name has run out and all before it matched, so the one with less left sorts first:
    // "card0" before "card0-DP-1".
    return a.size() - i < b.size() - j;
  });
  return out;
}

// Resolves all symbolic links, which lets two sysfs paths to the same device be compared as plain
// strings. Returns an empty string on failure, so callers must check for that before treating two
// results as equal.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string base_name(const std::string& path) {
  const auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The sysfs link of a block device number.
std::string fmt_dev_block(dev_t dev) {
  // Device 8:1 becomes /sys/dev/block/8:1, a link whose resolved last component is the kernel's
  // name for the device.
  return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// Leading digits of text after prefix ("temp12_input" → 12), or -1.
int number_after(std::string_view text, std::string_view prefix, std::string_view suffix) {
  // The size test demands at least one character between prefix and suffix, so "temp_input" is
  // refused instead of giving 0.
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() <= prefix.size() + suffix.size())
    return -1;
  const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  int n = 0;
  for (char c : digits) {
    // The whole middle part must be digits, which is what rejects "card0-DP-1" for the prefix
    // "card". The bound is tested before the multiplication, so n stays near a million at most and
    // cannot overflow.
    if (c < '0' || c > '9' || n > 100000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Unsigned counters that may wrap: the forward distance.
double delta(unsigned long long now, unsigned long long before) {
  // A counter that went backwards, as after a reset, counts as no movement, which keeps rates from
  // turning negative or huge. The energy counter's wrap is handled separately in sample().
  return now >= before ? static_cast<double>(now - before) : 0.0;
}

// ---- hwmon -------------------------------------------------------------------

struct HwmonInput {
  // One of the T_ reading types; add_hwmon_readings picks the unit and the default label from it.
  std::uint32_t type = 0;
  int number = 0;
  std::string label;  // empty: the chip's owner names it
  std::string path;
  // Factor from the raw file value to the unit shown: a raw 45500 with 0.001 becomes 45.5 °C.
  double scale = 1;
};

// One monitoring chip as found at init. Other structures keep pointers to these objects, so their
// addresses must not change once discovery has started handing them out.
struct HwmonChip {
  std::string dir;
  std::string name;
  std::string device;  // resolved device folder, may be empty
  std::vector<HwmonInput> inputs;
};

// Finds which input files each chip has and how to scale them, without reading a value. The
// resolved device folder is what later ties a chip to its graphics adapter or drive.
std::vector<HwmonChip> discover_hwmon() {
  std::vector<HwmonChip> chips;
  const std::string root = "/sys/class/hwmon";
  for (const std::string& entry : list_dir(root)) {
    HwmonChip chip;
    chip.dir = root + "/" + entry;
    chip.name = read_line(chip.dir + "/name").value_or(entry);
    chip.device = real_path(chip.dir + "/device");
    struct Kind {
      std::string_view prefix;
      std::uint32_t type;
      double scale;
      std::string_view suffix;
    };
    // Millidegrees, RPM, millivolts, microwatts.
    static constexpr Kind kinds[] = {
        {"temp", T_TEMPERATURE, 0.001, "_input"}, {"fan", T_FAN, 1.0, "_input"},
        {"in", T_VOLTAGE, 0.001, "_input"},       {"power", T_POWER, 0.000001, "_average"},
        {"power", T_POWER, 0.000001, "_input"},   {"freq", T_CLOCK, 0.000001, "_input"}};
    // Both power suffixes yield the same type and number, and this set lets just the first
    // through. Files arrive sorted, so power1_average is met before power1_input and wins when a
    // chip has both.
    std::set<std::pair<std::uint32_t, int>> seen;
    for (const std::string& file : list_dir(chip.dir)) {
      for (const Kind& k : kinds) {
        const int n = number_after(file, k.prefix, k.suffix);
        // The test for a negative number comes first, so files that do not match never enter the
        // set.
        if (n < 0 || !seen.insert({k.type, n}).second) continue;
        HwmonInput in;
        in.type = k.type;
        in.number = n;
        in.path = chip.dir + "/" + file;
        in.scale = k.scale;
        in.label =
            read_line(chip.dir + "/" + std::string(k.prefix) + std::to_string(n) + "_label").value_or("");
        chip.inputs.push_back(std::move(in));
      }
    }
    // Files arrive in name order, fans before temperatures. Sorting by type and then number gives
    // consumers a fixed order, with temp1 ahead of temp2, that does not depend on file names.
    std::stable_sort(chip.inputs.begin(), chip.inputs.end(), [](const HwmonInput& a, const HwmonInput& b) {
      return a.type != b.type ? a.type < b.type : a.number < b.number;
    });
    chips.push_back(std::move(chip));
  }
  return chips;
}

bool name_starts(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

// Brand of a Super-I/O monitoring chip by its driver's chip name.
std::optional<std::string> superio_brand(std::string_view name) {
  if (name_starts(name, {"nct"})) return "Nuvoton";
  if (name_starts(name, {"it8", "it87"})) return "ITE";
  if (name_starts(name, {"f71", "f8000", "f81"})) return "Fintek";
  if (name_starts(name, {"w83"})) return "Winbond";
  return std::nullopt;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---- machine description -------------------------------------------------------

// DMI texts that vendors leave as placeholders.
bool is_placeholder(std::string_view s) {
  // Compares in lower case, so the capitals a vendor used do not matter. An empty text counts as a
  // placeholder as well.
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l.empty() || l.find("to be filled") != std::string::npos ||
         l.find("system product") != std::string::npos ||
         l.find("system manufacturer") != std::string::npos || l == "default string" ||
         l == "not applicable" || l == "o.e.m." || l == "oem" || l == "none";
}

std::optional<std::string> dmi(const char* field) {
  auto v = read_line(std::string("/sys/class/dmi/id/") + field);
  if (!v || is_placeholder(*v)) return std::nullopt;
  return v;
}

// Avoids repeating the vendor when the product already begins with it: "QEMU" and "QEMU Virtual
// Machine" give the latter, "QEMU" and "Standard PC" give "QEMU Standard PC". With one part
// missing the other stands alone, and with both missing the result is empty.
std::string join_name(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && b) return b->starts_with(*a) ? *b : *a + " " + *b;
  return a ? *a : b ? *b : std::string();
}

// The line of `text` that starts at `at`, without its newline; `at` moves
// past it. False once the text is used up.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line) {
  // The line is a view into the text, so the text must outlive it. After a last line without a
  // newline, `at` ends one past the size, which is why this tests >= and not equality.
  if (at >= text.size()) return false;
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(at, end - at);
  at = end + 1;
  return true;
}

std::string os_pretty_name() {
  auto text = read_text("/etc/os-release", 65536);
  // The second path is tried only when the first cannot be read, not when it lacks the wanted
  // keys.
  if (!text) text = read_text("/usr/lib/os-release", 65536);
  std::string name, version;
  if (text) {
    std::size_t at = 0;
    std::string_view line;
    while (next_line(*text, at, line)) {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string value = trim(line.substr(eq + 1));
      // Strips one matching pair of quotes, single or double. The size test keeps a lone quote
      // character from being taken as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      const std::string_view key = line.substr(0, eq);
      // The pretty name wins at once wherever it stands. NAME and VERSION are only collected in
      // case the loop ends without one.
      if (key == "PRETTY_NAME") return value;
      if (key == "NAME") name = value;
      if (key == "VERSION") version = value;
    }
  }
  if (name.empty()) return "Linux";
  return version.empty() ? name : name + " " + version;
}

std::string arch_text(std::string_view machine) {
  if (machine == "x86_64") return "x64 (64-bit)";
  if (machine == "aarch64" || machine == "arm64") return "ARM64 (64-bit)";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86 (32-bit)";
  return std::string(machine);
}

// Adapter names from the PCI id list, when the system has one.
std::optional<std::string> pci_device_name(unsigned vendor, unsigned device) {
  for (const char* path : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    auto text = read_text(path, 8 << 20);
    if (!text) continue;
    // Four hex digits and the NUL fit in eight bytes. The ids are formatted in lower case with
    // leading zeros because they are compared with the list as text.
    char vendor_key[8], device_key[8];
    std::snprintf(vendor_key, sizeof vendor_key, "%04x", vendor);
    std::snprintf(device_key, sizeof device_key, "%04x", device);
    bool in_vendor = false;
    std::size_t at = 0;
    std::string_view line;
    while (next_line(*text, at, line)) {
      if (line.empty() || line[0] == '#') continue;
      // An unindented line starts a new vendor block. Once the wanted block has been passed, the
      // rest of this file cannot match, so the scan stops and the next path is tried.
      if (line[0] != '\t') {
        if (in_vendor) break;
        in_vendor = line.starts_with(vendor_key);
        continue;
      }
      // One tab marks a device and two a subsystem of it, so a second tab is refused. In "\t2786
      // AD104 [...]" the id is characters 1 to 4 and the name follows from character 5.
      if (in_vendor && line.size() > 6 && line[1] != '\t' && line.substr(1, 4) == device_key) {
        std::string name = trim(line.substr(5));
        // "AD104 [GeForce RTX 4070]": the marketing name is in brackets.
        const auto open = name.find('[');
        const auto close = name.rfind(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
          name = name.substr(open + 1, close - open - 1);
        return name;
      }
    }
  }
  return std::nullopt;
}

std::string vendor_brand(unsigned vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
      return "AMD";
    case 0x8086:
      return "Intel";
    case 0x1af4:
      return "VirtIO";
    case 0x15ad:
      return "VMware";
    case 0x1234:
      return "QEMU";
    default:
      return "PCI";
  }
}

// ---- the source ------------------------------------------------------------------

struct CpuStat {
  // Both are running totals of clock ticks; only the difference between two samples says anything
  // about current load.
  unsigned long long total = 0;
  unsigned long long idle = 0;
};

struct CpuPackage {
  // The kernel's physical package number, which may have gaps; it is not the index in packages_.
  int id = 0;
  std::string model;
  // cores[c] = logical CPU numbers of dense core c, thread order.
  std::vector<std::vector<int>> cores;
  // Points into LinuxSource::chips_, as do the pointers in Gpu and Drive.
  std::vector<const HwmonChip*> temps;
  std::string rapl;  // powercap folder of the package, if any
  unsigned long long rapl_before = 0;
  // The value at which the energy counter wraps, in microjoules; 0 when unknown, and then a wrap
  // counts as no energy used.
  double rapl_range = 0;
  // NAN until two samples far enough apart exist; build_cpu leaves the reading out while it is not
  // finite.
  double power = NAN;
};

struct Gpu {
  std::string card;  // /sys/class/drm/cardN/device
  std::string name;
  bool integrated = false;
  const HwmonChip* hwmon = nullptr;
};

struct DiskCounters {
  // Sectors here are units of 512 bytes whatever the drive's own sector size, which the rate
  // formulas rely on.
  unsigned long long sectors_read = 0, sectors_written = 0, ms_reading = 0, ms_writing = 0, ms_io = 0;
};

struct Drive {
  std::string dev;
  std::string model;
  double capacity_mb = 0;
  std::vector<const HwmonChip*> temps;
  DiskCounters before;
  // The first sample has nothing to compare with; without this flag the totals since boot would be
  // taken for one interval's traffic.
  bool have_before = false;
  // Last computed rates.
  double read_activity = 0, write_activity = 0, total_activity = 0, read_rate = 0, write_rate = 0;
};

struct NetCounters {
  unsigned long long rx = 0, tx = 0;
};

// Keeps what discovery found and the counters of the last sample. init() must run before
// refresh(), and each refresh first samples the counters and then rebuilds the model from them.
// There is no locking, so calls must not overlap.
class LinuxSource : public Source {
 public:
  std::int32_t init(Model& model) override {
    discover();
    // Takes the baseline, so the first refresh already has an interval to compute rates over. The
    // model is left empty until then.
    sample(Clock::now());
    model = Model{};
    return 0;
  }

  void refresh(Model& model) override {
    sample(Clock::now());
    build(model);
  }

 private:
  // ---- discovery ----

  void discover() {
    // The machine name has to be known before discover_cpus, which uses it when the processor has
    // no model name.
    struct utsname u {};
    if (::uname(&u) == 0) {
      kernel_ = u.release;
      machine_ = u.machine;
    }
    os_name_ = os_pretty_name();

    const auto product = join_name(dmi("sys_vendor"), dmi("product_name"));
    const auto board = join_name(dmi("board_vendor"), dmi("board_name"));
    board_name_ = board;
    system_name_ = !product.empty() ? product : !board.empty() ? board : "Linux";

    // Chips come before everything that may claim one, and the loop over unclaimed chips comes
    // after. Run earlier, that loop would list processor, graphics and drive monitors a second
    // time as board sensors.
    chips_ = discover_hwmon();
    discover_cpus();
    discover_gpus();
    discover_drives();
    discover_networks();
    for (const HwmonChip& chip : chips_) {
      if (claimed_.count(&chip) || chip.inputs.empty()) continue;
      // Batteries, chargers, network adapters and memory-module hubs are no
      // board sensors.
      if (name_starts(chip.name, {"BAT", "AC", "ADP", "ucsi", "jc42", "spd5118"})) continue;
      // A chip whose device folder has a "net" entry belongs to a network adapter.
      if (!chip.device.empty() && exists(chip.device + "/net")) continue;
      board_chips_.push_back(&chip);
    }
    // Thermal zones stand in only when there is no hwmon chip at all; used together, the two could
    // report the same temperature twice.
    if (chips_.empty()) discover_thermal_zones();
  }

  void discover_cpus() {
    // Model names by logical CPU from /proc/cpuinfo.
    std::map<int, std::string> models;
    // Model lines belong to the "processor" line above them, so `current` carries that number
    // forward. Starting at -1 ignores a model line that comes before any processor.
    if (auto text = read_text("/proc/cpuinfo", 4 << 20)) {
      int current = -1;
      std::size_t at = 0;
      std::string_view line;
      while (next_line(*text, at, line)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "processor")
          current = std::atoi(value.c_str());
        else if ((key == "model name" || key == "Processor" || key == "cpu model") && current >= 0)
          models[current] = value;
      }
    }
    std::string fallback = models.empty() ? std::string() : models.begin()->second;
    if (fallback.empty()) fallback = machine_.empty() ? "Processor" : machine_ + " Processor";

    // Topology: package → core id → logical CPUs.
    std::map<int, std::map<int, std::vector<int>>> topo;
    for (const std::string& entry : list_dir("/sys/devices/system/cpu")) {
      const int cpu = number_after(entry, "cpu", "");
      if (cpu < 0) continue;
      const std::string dir = "/sys/devices/system/cpu/" + entry;
      // A missing "online" file does not exclude the CPU, since a processor that cannot be
      // switched off may have none. Only an explicit 0 does.
      if (auto online = read_number(dir + "/online"); online && *online == 0) continue;
      const int pkg = static_cast<int>(read_number(dir + "/topology/physical_package_id").value_or(0));
      // Without a core id each logical CPU becomes its own core, rather than all of them merging
      // into core 0.
      const int core = static_cast<int>(read_number(dir + "/topology/core_id").value_or(cpu));
      // Some platforms report -1 for an unknown package; those CPUs are put in package 0.
      topo[pkg < 0 ? 0 : pkg][core].push_back(cpu);
    }
    // With no readable topology, one package with one thread per core is assumed. The max()
    // guarantees at least one CPU even if sysconf fails and returns -1, so packages_ never stays
    // empty.
    if (topo.empty()) {
      const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      for (int cpu = 0; cpu < std::max(1L, n); ++cpu) topo[0][cpu].push_back(cpu);
    }
    for (auto& [pkg, cores] : topo) {
      CpuPackage p;
      // Maps iterate in ascending order, so packages and cores come out sorted. Core ids may have
      // gaps: ids 0, 4 and 8 become the dense cores 0, 1 and 2.
      p.id = pkg;
      for (auto& [core, cpus] : cores) {
        std::sort(cpus.begin(), cpus.end());
        p.cores.push_back(cpus);
      }
      const int first = p.cores.front().front();
      p.model = models.count(first) ? models[first] : fallback;
      // The folder number is the package's position in packages_, taken before this one is added,
      // so the first package looks at intel-rapl:0.
      const std::string rapl = "/sys/class/powercap/intel-rapl:" + std::to_string(packages_.size());
      if (auto e = read_number(rapl + "/energy_uj")) {
        p.rapl = rapl;
        p.rapl_before = static_cast<unsigned long long>(*e);
        p.rapl_range = read_number(rapl + "/max_energy_range_uj").value_or(0);
      }
      packages_.push_back(std::move(p));
    }
    // Package temperatures: coretemp.N names package N; k10temp and
    // zenpower come one per node, in order.
    std::size_t next_amd = 0;
    for (const HwmonChip& chip : chips_) {
      if (chip.name == "coretemp") {
        // A device folder ending in "coretemp.1" gives package 1; without a dot, package 0 is
        // assumed.
        const auto dot = chip.device.rfind('.');
        const int id = dot == std::string::npos ? 0 : std::atoi(chip.device.c_str() + dot + 1);
        for (CpuPackage& p : packages_)
          if (p.id == id) p.temps.push_back(&chip);
        // Claimed even when no package has that id, so a processor's monitor never appears among
        // the board sensors.
        claimed_.insert(&chip);
      } else if (chip.name == "k10temp" || chip.name == "zenpower") {
        // These chips carry no package number here, so the n-th one goes to the n-th package. Any
        // beyond the last package are claimed but not shown.
        if (next_amd < packages_.size()) packages_[next_amd++].temps.push_back(&chip);
        claimed_.insert(&chip);
      }
    }
    // Checked once on cpu0 for the whole machine; it decides whether sample_cpu reads clocks from
    // cpufreq or from /proc/cpuinfo.
    cpu_freq_files_ = exists("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
  }

  void discover_gpus() {
    for (const std::string& entry : list_dir("/sys/class/drm")) {
      if (number_after(entry, "card", "") < 0) continue;  // connectors are card0-DP-1
      Gpu g;
      g.card = "/sys/class/drm/" + entry + "/device";
      // The file holds text such as 0x10de; strtoul in base 16 accepts the prefix. An unreadable
      // file becomes 0 and ends up with the generic "PCI" brand.
      const unsigned vendor = static_cast<unsigned>(
          std::strtoul(read_line(g.card + "/vendor").value_or("0").c_str(), nullptr, 16));
      const unsigned device = static_cast<unsigned>(
          std::strtoul(read_line(g.card + "/device").value_or("0").c_str(), nullptr, 16));
      const std::string brand = vendor_brand(vendor);
      // The driver's own product name is preferred, then the PCI id list, then the bare ids. The
      // brand is put in front only where the name does not already start with it.
      if (auto product = read_line(g.card + "/product_name")) {
        g.name = product->starts_with(brand) ? *product : brand + " " + *product;
      } else if (auto listed = pci_device_name(vendor, device)) {
        g.name = listed->starts_with(brand) ? *listed : brand + " " + *listed;
      } else {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, device);
        g.name = brand + " Graphics [" + ids + "]";
      }
      // The vendor alone decides between the iGPU and dGPU prefixes, and with them the numbering
      // in build_gpu.
      g.integrated = vendor == 0x8086;
      const std::string device_dir = real_path(g.card);
      for (const HwmonChip& chip : chips_) {
        // An unresolved adapter path is empty, and so is the device of a chip without one; the
        // empty check keeps those two from matching.
        if (!device_dir.empty() && chip.device == device_dir) {
          g.hwmon = &chip;
          claimed_.insert(&chip);
        }
      }
      gpus_.push_back(std::move(g));
    }
  }

  void discover_drives() {
    for (const std::string& dev : list_dir("/sys/block")) {
      const std::string dir = "/sys/block/" + dev;
      if (!exists(dir + "/device")) continue;  // loop, zram, device-mapper
      const double sectors = read_number(dir + "/size").value_or(0);
      // A drive of size zero, such as a card reader without a card, is left out. Discovery runs at
      // init, so a medium inserted later does not add it.
      if (sectors <= 0) continue;
      Drive d;
      d.dev = dev;
      // Sectors of 512 bytes to MB of 1048576 bytes: 2097152 sectors give 1024 MB.
      d.capacity_mb = sectors * 512.0 / 1048576.0;
      if (auto model = read_line(dir + "/device/model")) {
        d.model = *model;
      } else if (real_path(dir + "/device").find("/virtio") != std::string::npos) {
        d.model = "VirtIO Block Device";
      } else {
        d.model = "Disk " + dev;
      }
      // A chip matches when it sits on the drive's device or on a parent of it. The "/" added in
      // the parent test stops nvme1 from matching a path under nvme10.
      const std::string device_dir = real_path(dir + "/device");
      for (const HwmonChip& chip : chips_) {
        if (chip.name != "nvme" && chip.name != "drivetemp") continue;
        // nvme hangs its monitor on the controller, drivetemp on the SCSI device.
        if (!chip.device.empty() &&
            (chip.device == device_dir || device_dir.starts_with(chip.device + "/"))) {
          d.temps.push_back(&chip);
          claimed_.insert(&chip);
        }
      }
      drives_.push_back(std::move(d));
    }
    // Drive monitors that matched no listed drive are claimed too, so they do not turn up as board
    // sensors.
    for (const HwmonChip& chip : chips_)
      if (chip.name == "nvme" || chip.name == "drivetemp") claimed_.insert(&chip);
  }

  void discover_networks() {
    for (const std::string& name : list_dir("/sys/class/net")) {
      if (name == "lo") continue;
      // Requires exactly "up", so interfaces reporting "unknown" are left out as well. The list is
      // fixed at init; one that comes up later is not added.
      if (read_line("/sys/class/net/" + name + "/operstate").value_or("") != "up") continue;
      nets_.push_back(name);
    }
  }

  void discover_thermal_zones() {
    for (const std::string& entry : list_dir("/sys/class/thermal")) {
      if (number_after(entry, "thermal_zone", "") < 0) continue;
      const std::string dir = "/sys/class/thermal/" + entry;
      // Pairs the label, which falls back to the folder name, with the path that build() reads on
      // each refresh.
      zones_.push_back({read_line(dir + "/type").value_or(entry), dir + "/temp"});
    }
  }

  // ---- sampling ----

  void sample(Clock::time_point now) {
    // Uses the steady clock, so a change of the system time cannot distort an interval.
    const double seconds = have_sample_ ? std::chrono::duration<double>(now - sampled_at_).count() : 0.0;
    // Intervals of a millisecond or less are not used for rates, as dividing by them would blow up
    // tiny counter steps. The last rates stay in place while the baselines still move on.
    const bool rates = have_sample_ && seconds > 0.001;
    sample_cpu();
    sample_memory();
    // Passing 0 means "store the counters but compute no rates".
    sample_disks(rates ? seconds : 0.0);
    sample_networks(rates ? seconds : 0.0);
    for (CpuPackage& p : packages_) {
      if (p.rapl.empty()) continue;
      auto e = read_number(p.rapl + "/energy_uj");
      if (!e) continue;
      const auto now_uj = static_cast<unsigned long long>(*e);
      // Falls to 0 when the counter has wrapped, and the next step then replaces it with the
      // distance across the wrap. With a range of 1000, a previous 990 and a current 5, that is
      // 1000 - 990 + 5 = 15.
      double used = delta(now_uj, p.rapl_before);
      if (now_uj < p.rapl_before && p.rapl_range > 0)
        used = p.rapl_range - static_cast<double>(p.rapl_before) + *e;
      // Microjoules to joules, then per second: 90,000,000 µJ over 2 s is 45 W.
      if (rates) p.power = used / 1e6 / seconds;
      p.rapl_before = now_uj;
    }
    sampled_at_ = now;
    have_sample_ = true;
  }

  void sample_cpu() {
    auto text = read_text("/proc/stat", 1 << 20);
    if (!text) return;
    std::size_t at = 0;
    std::string_view line;
    while (next_line(*text, at, line)) {
      // The plain "cpu" line sums all processors and is skipped; build_cpu forms its own total per
      // package, which that line could not give.
      if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') {
        if (!line.starts_with("cpu")) break;  // the cpu lines come first
        continue;
      }
      const int cpu = std::atoi(std::string(line.substr(3, line.find(' ') - 3)).c_str());
      unsigned long long f[8] = {};
      std::string rest(line.substr(line.find(' ')));
      // Reads eight tick counts and leaves out the guest columns behind them, because guest time
      // is already contained in the user and nice columns and would count twice. Columns an older
      // kernel lacks stay 0.
      std::sscanf(rest.c_str(), "%llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4],
                  &f[5], &f[6], &f[7]);
      CpuStat now;
      for (auto v : f) now.total += v;
      // Waiting for I/O counts as idle, so a processor blocked on a slow disk does not show as
      // busy.
      now.idle = f[3] + f[4];
      auto& before = cpu_before_[cpu];
      const double dt = delta(now.total, before.total);
      // With 200 more ticks in all and 150 more idle ones, usage is 100 * (200 - 150) / 200 = 25
      // %. The first sample has no predecessor and shows the average since boot instead. If no
      // tick passed between two samples, the last value stays.
      if (dt > 0 && before.total > 0)
        cpu_usage_[cpu] = std::clamp(100.0 * (dt - delta(now.idle, before.idle)) / dt, 0.0, 100.0);
      else if (!cpu_usage_.count(cpu))
        cpu_usage_[cpu] = now.total ? 100.0 * static_cast<double>(now.total - now.idle) / now.total : 0.0;
      before = now;
    }
    if (cpu_freq_files_) {
      for (const CpuPackage& p : packages_)
        for (const auto& core : p.cores) {
          // Only the first thread of each core is read, because build_cpu shows one clock per core
          // and looks it up under that same thread.
          const int cpu = core.front();
          auto khz =
              read_number("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq");
          // The file is in kHz. A failed read stores NAN over the old value, so the clock
          // disappears from the model instead of freezing.
          cpu_mhz_[cpu] = khz ? *khz / 1000.0 : NAN;
        }
    } else if (auto info = read_text("/proc/cpuinfo", 4 << 20)) {
      int current = -1;
      std::size_t pos = 0;
      std::string_view line;
      while (next_line(*info, pos, line)) {
        // Takes the number after the colon, so "processor : 3" makes 3 current for the "cpu MHz"
        // line that follows.
        if (line.starts_with("processor"))
          current = std::atoi(std::string(line.substr(line.find(':') + 1)).c_str());
        else if (line.starts_with("cpu MHz") && current >= 0)
          cpu_mhz_[current] = std::strtod(std::string(line.substr(line.find(':') + 1)).c_str(), nullptr);
      }
    }
  }

  void sample_memory() {
    auto text = read_text("/proc/meminfo", 65536);
    if (!text) return;
    // Cleared only after a successful read, so a failed one leaves the previous figures in use.
    mem_.clear();
    std::size_t at = 0;
    std::string_view line;
    while (next_line(*text, at, line)) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // strtod stops at the " kB" suffix, so the stored figures are in kB and build() divides by
      // 1024 to get MB.
      mem_[std::string(line.substr(0, colon))] =
          std::strtod(std::string(line.substr(colon + 1)).c_str(), nullptr);
    }
  }

  void sample_disks(double seconds) {
    auto text = read_text("/proc/diskstats", 1 << 20);
    if (!text) return;
    std::unordered_map<std::string, DiskCounters> now;
    std::size_t at = 0;
    std::string_view next;
    while (next_line(*text, at, next)) {
      const std::string line(next);
      unsigned major = 0, minor = 0;
      char name[64] = {};
      unsigned long long f[11] = {};
      // Requires all 14 fields, three that identify the device and eleven counters. The %63s width
      // matches the name buffer with room for its NUL.
      if (std::sscanf(line.c_str(), "%u %u %63s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                      &major, &minor, name, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8],
                      &f[9], &f[10]) < 14)
        continue;
      // Picks sectors read, sectors written, ms reading, ms writing and ms with I/O in progress,
      // in the order DiskCounters declares them.
      now[name] = DiskCounters{f[2], f[6], f[3], f[7], f[9]};
    }
    const double ms = seconds * 1000.0;
    for (Drive& d : drives_) {
      auto it = now.find(d.dev);
      if (it == now.end()) continue;
      const DiskCounters& c = it->second;
      if (d.have_before && ms > 0) {
        // Requests running in parallel each add their own time, so the sum can exceed the clock:
        // 1500 ms of reading within 1000 ms is capped at 100 %.
        d.read_activity = std::min(100.0, 100.0 * delta(c.ms_reading, d.before.ms_reading) / ms);
        d.write_activity = std::min(100.0, 100.0 * delta(c.ms_writing, d.before.ms_writing) / ms);
        d.total_activity = std::min(100.0, 100.0 * delta(c.ms_io, d.before.ms_io) / ms);
        // 20480 sectors over 2 s are 10 MB, giving 5 MB/s.
        d.read_rate = delta(c.sectors_read, d.before.sectors_read) * 512.0 / 1048576.0 / seconds;
        d.write_rate = delta(c.sectors_written, d.before.sectors_written) * 512.0 / 1048576.0 / seconds;
      }
      // Updated even when no rate was computed, since the next interval is measured from this
      // sample.
      d.before = c;
      d.have_before = true;
    }
  }

  void sample_networks(double seconds) {
    auto text = read_text("/proc/net/dev", 1 << 20);
    if (!text) return;
    std::size_t at = 0;
    std::string_view next;
    while (next_line(*text, at, next)) {
      const std::string line(next);
      // Splits at the colon rather than at blanks, because the first counter can follow the colon
      // with no space between.
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = trim(std::string_view(line).substr(0, colon));
      unsigned long long f[9] = {};
      if (std::sscanf(line.c_str() + colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1],
                      &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]) < 9)
        continue;
      // The first column is bytes received and the ninth bytes sent; the seven between them are
      // parsed only to reach it.
      NetCounters c{f[0], f[8]};
      // Creates a pair of zeros the first time an interface is seen, so it shows 0 until a second
      // sample exists.
      auto& rates = net_rates_[name];
      if (auto b = net_before_.find(name); b != net_before_.end() && seconds > 0) {
        // Bytes to KB per second: 2097152 bytes over 2 s give 1024 KB/s.
        rates.first = delta(c.rx, b->second.rx) / 1024.0 / seconds;
        rates.second = delta(c.tx, b->second.tx) / 1024.0 / seconds;
      }
      net_before_[name] = c;
    }
  }

  // Used and free bytes of the mounted file systems on each drive.
  std::map<std::string, std::pair<double, double>> drive_space() {
    std::map<std::string, std::pair<double, double>> out;
    auto text = read_text("/proc/self/mounts", 1 << 20);
    if (!text) return out;
    // Holds the file systems already added, so one mounted in several places, as with bind mounts,
    // counts once.
    std::set<dev_t> counted;
    std::size_t at = 0;
    std::string_view next;
    while (next_line(*text, at, next)) {
      const std::string line(next);
      // Only sources under /dev/ can sit on a listed drive; this drops proc, tmpfs and network
      // mounts before any stat call touches them.
      if (!line.starts_with("/dev/")) continue;
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) continue;
      const std::string source = real_path(line.substr(0, sp1));
      std::string mount;
      // Mount points escape blanks and the like as octal (\040).
      for (std::size_t i = sp1 + 1; i < sp2; ++i) {
        // "\040" is octal for 32, a blank. The bound makes sure all three digits lie before the
        // end of the field, and the jump by 3 plus the loop's own step passes the whole escape.
        if (line[i] == '\\' && i + 3 < sp2) {
          mount.push_back(static_cast<char>(std::strtol(line.substr(i + 1, 3).c_str(), nullptr, 8)));
          i += 3;
        } else {
          mount.push_back(line[i]);
        }
      }
      struct stat st {};
      if (::stat(mount.c_str(), &st) != 0) continue;
      // The device number names the disk even where the source does not
      // (a root mounted as /dev/root).
      std::string dev = base_name(real_path(fmt_dev_block(st.st_dev)));
      // Some file systems, btrfs among them, report a device number with no block device behind
      // it. The name from the mount source is used for those.
      if (dev.empty() || !exists("/sys/class/block/" + dev)) dev = base_name(source);
      // A partition's folder lies inside its disk's, so resolving ".." turns sda1 into sda, the
      // name under which Drive knows it.
      if (exists("/sys/class/block/" + dev + "/partition"))
        dev = base_name(real_path("/sys/class/block/" + dev + "/.."));
      if (std::none_of(drives_.begin(), drives_.end(), [&](const Drive& d) { return d.dev == dev; }))
        continue;
      struct statvfs vfs {};
      // Recorded only after the drive has matched, so mounts that are skipped anyway leave no
      // trace in the set.
      if (!counted.insert(st.st_dev).second) continue;
      if (::statvfs(mount.c_str(), &vfs) != 0) continue;
      const double frsize = static_cast<double>(vfs.f_frsize);
      auto& [used, free] = out[dev];
      // Free space includes the blocks reserved for root, so used and free add up to the size of
      // the file system. Several partitions of a drive are summed.
      used += static_cast<double>(vfs.f_blocks - vfs.f_bfree) * frsize;
      free += static_cast<double>(vfs.f_bfree) * frsize;
    }
    return out;
  }

  // ---- the model ----

  static void add_hwmon_readings(Sensor& s, const HwmonChip& chip, std::uint32_t only_type = 0) {
    for (const HwmonInput& in : chip.inputs) {
      if (only_type && in.type != only_type) continue;
      auto v = read_number(in.path);
      // An input that cannot be read now is left out of this refresh only; the next one tries it
      // again.
      if (!v) continue;
      std::string label = in.label;
      std::string unit;
      switch (in.type) {
        case T_TEMPERATURE:
          if (label.empty()) label = "Temperature " + std::to_string(in.number);
          unit = "°C";
          break;
        case T_FAN:
          if (label.empty()) label = "Fan " + std::to_string(in.number);
          unit = "RPM";
          break;
        case T_VOLTAGE:
          if (label.empty()) label = "Voltage " + std::to_string(in.number);
          unit = "V";
          break;
        case T_POWER:
          if (label.empty()) label = "Power " + std::to_string(in.number);
          unit = "W";
          break;
        // Only clocks remain here, as discover_hwmon produces no other type.
        default:
          if (label.empty()) label = "Clock " + std::to_string(in.number);
          unit = "MHz";
      }
      s.add(in.type, label, unit, *v * in.scale);
    }
  }

  void build(Model& model) {
    // Starts from an empty model each time, so readings that have vanished do not linger. Each
    // Sensor reference below is used only until the next sensor is added, which could move the
    // earlier ones.
    model = Model{};
    const double kb_total = mem_.count("MemTotal") ? mem_["MemTotal"] : 0;
    // Kernels without MemAvailable fall back to MemFree, which does not count reclaimable cache
    // and so shows more memory as used.
    const double kb_avail = mem_.count("MemAvailable") ? mem_["MemAvailable"] : mem_["MemFree"];
    const double kb_swap = mem_.count("SwapTotal") ? mem_["SwapTotal"] : 0;
    const double kb_swap_free = mem_.count("SwapFree") ? mem_["SwapFree"] : 0;

    {
      Sensor& s = model.sensors.emplace_back();
      s.name = "System: " + system_name_;
      s.kind = KIND_OS;
      s.device = system_name_;
      // Adds physical and swap use. With 8000 kB of memory, 6000 available, and 2000 kB of swap,
      // 1500 free, used is 2000 + 500 = 2500 of 10000, a load of 25 %.
      const double used = kb_total - kb_avail + (kb_swap - kb_swap_free);
      const double total = kb_total + kb_swap;
      s.add(T_OTHER, "Virtual Memory Committed", "MB", used / 1024.0);
      s.add(T_OTHER, "Virtual Memory Available", "MB", (total - used) / 1024.0);
      s.add(T_OTHER, "Virtual Memory Load", "%", total > 0 ? 100.0 * used / total : 0).subtype = 5;
      s.add(T_OTHER, "Physical Memory Used", "MB", (kb_total - kb_avail) / 1024.0);
      s.add(T_OTHER, "Physical Memory Available", "MB", kb_avail / 1024.0);
      s.add(T_OTHER, "Physical Memory Load", "%", kb_total > 0 ? 100.0 * (kb_total - kb_avail) / kb_total : 0)
          .subtype = 4;
      // Without swap the reading is omitted, which also avoids dividing by zero.
      if (kb_swap > 0)
        s.add(T_OTHER, "Page File Usage", "%", 100.0 * (kb_swap - kb_swap_free) / kb_swap).subtype = 6;
    }
    {
      Sensor& s = model.sensors.emplace_back();
      s.name = "Operating System: " + os_name_;
      s.kind = KIND_OS;
      s.device = os_name_;
      // These two carry text rather than a measurement: the build stands in the label, the
      // architecture in the unit, and the value is a plain 0.
      s.add(T_OTHER, "Build " + kernel_, "", 0);
      s.add(T_OTHER, "Architecture", arch_text(machine_), 0);
    }
    for (std::size_t k = 0; k < packages_.size(); ++k) build_cpu(model, k);
    for (const HwmonChip* chip : board_chips_) {
      Sensor& s = model.sensors.emplace_back();
      if (auto brand = superio_brand(chip->name)) {
        const std::string part = *brand + " " + upper(chip->name);
        // A chip named nct6798 is shown as "Nuvoton NCT6798", in brackets after the board's name
        // when that is known.
        s.name = board_name_.empty() ? part : board_name_ + " (" + part + ")";
      } else if (chip->name.starts_with("pch_")) {
        s.name = "Intel Platform Controller Hub";
      } else if (chip->name == "acpitz") {
        s.name = "ACPI: Thermal Zone";
      } else {
        s.name = chip->name;
      }
      s.kind = KIND_BOARD;
      s.device = s.name;
      add_hwmon_readings(s, *chip);
    }
    if (!zones_.empty()) {
      Sensor& s = model.sensors.emplace_back();
      s.name = "ACPI: Thermal Zones";
      s.kind = KIND_BOARD;
      s.device = s.name;
      for (const auto& [type, path] : zones_)
        if (auto v = read_number(path)) s.add(T_TEMPERATURE, type, "°C", *v / 1000.0);
    }
    for (std::size_t k = 0; k < gpus_.size(); ++k) build_gpu(model, k);
    // Computed once for all drives, because it walks the whole mount table.
    const auto space = drive_space();
    for (Drive& d : drives_) {
      const std::string tail = d.model + " (" + d.dev + ")";
      // Only drives with a temperature chip get this extra sensor; the activity and space sensor
      // below is made for every drive.
      if (!d.temps.empty()) {
        Sensor& s = model.sensors.emplace_back();
        s.name = "SMART: " + tail;
        s.kind = KIND_DRIVE;
        s.device = d.model;
        int n = 0;
        for (const HwmonChip* chip : d.temps)
          for (const HwmonInput& in : chip->inputs) {
            if (in.type != T_TEMPERATURE) continue;
            auto v = read_number(in.path);
            if (!v) continue;
            // The counter rises before the second branch is evaluated, so the first reading has no
            // number and the next one is "Drive Temperature 2".
            s.add(T_TEMPERATURE, n++ == 0 ? "Drive Temperature" : "Drive Temperature " + std::to_string(n),
                  "°C", *v * in.scale);
          }
      }
      Sensor& s = model.sensors.emplace_back();
      s.name = "Drive: " + tail;
      s.kind = KIND_DRIVE;
      s.device = d.model;
      s.add(T_USAGE, "Read Activity", "%", d.read_activity);
      s.add(T_USAGE, "Write Activity", "%", d.write_activity);
      s.add(T_USAGE, "Total Activity", "%", d.total_activity);
      s.add(T_OTHER, "Read Rate", "MB/s", d.read_rate);
      s.add(T_OTHER, "Write Rate", "MB/s", d.write_rate);
      s.add(T_OTHER, "Drive Capacity", "MB", d.capacity_mb);
      // A drive with no counted file system gets no space readings, rather than a misleading zero.
      if (auto it = space.find(d.dev); it != space.end()) {
        s.add(T_OTHER, "Used Space", "MB", it->second.first / 1048576.0);
        s.add(T_OTHER, "Free Space", "MB", it->second.second / 1048576.0);
      }
    }
    for (const std::string& name : nets_) {
      Sensor& s = model.sensors.emplace_back();
      s.name = "Network: " + name;
      s.kind = KIND_NETWORK;
      s.device = name;
      const auto b = net_before_.find(name);
      const auto r = net_rates_.find(name);
      // The interface's own running total, not the traffic since this source started.
      s.add(T_OTHER, "Total DL", "MB",
            b == net_before_.end() ? 0 : static_cast<double>(b->second.rx) / 1048576.0);
      s.add(T_OTHER, "Total UP", "MB",
            b == net_before_.end() ? 0 : static_cast<double>(b->second.tx) / 1048576.0);
      s.add(T_OTHER, "Current DL rate", "KB/s", r == net_rates_.end() ? 0 : r->second.first);
      s.add(T_OTHER, "Current UP rate", "KB/s", r == net_rates_.end() ? 0 : r->second.second);
    }
    // Done last, once every sensor has all its readings.
    for (Sensor& s : model.sensors) s.index_readings();
  }

  void build_cpu(Model& model, std::size_t k) {
    const CpuPackage& p = packages_[k];
    Sensor& s = model.sensors.emplace_back();
    s.name = "CPU [#" + std::to_string(k) + "]: " + p.model + ": Enhanced";
    s.kind = KIND_CPU;
    s.device = p.model;
    // Usage: the package total, then every thread, then the busiest one.
    double sum = 0, max = 0;
    std::size_t threads = 0;
    for (const auto& core : p.cores)
      for (int cpu : core) {
        // A CPU that has not been sampled counts as 0 % but still as a thread, so it lowers the
        // average.
        const double u = cpu_usage_.count(cpu) ? cpu_usage_.at(cpu) : 0.0;
        sum += u;
        max = std::max(max, u);
        ++threads;
      }
    // The mean over threads, not cores: loads of 100, 0, 50 and 50 give 50 %.
    s.add(T_USAGE, "Total CPU Usage", "%", threads ? sum / static_cast<double>(threads) : 0);
    for (std::size_t c = 0; c < p.cores.size(); ++c)
      for (std::size_t t = 0; t < p.cores[c].size(); ++t) {
        const int cpu = p.cores[c][t];
        Reading& r = s.add(T_USAGE, "Core " + std::to_string(c) + " T" + std::to_string(t) + " Usage", "%",
                           cpu_usage_.count(cpu) ? cpu_usage_.at(cpu) : 0.0);
        r.code = 12;
        // The dense core number, the same one the label shows, not the kernel's core id.
        r.core = static_cast<std::uint32_t>(c);
        r.thread = static_cast<std::uint32_t>(t);
      }
    s.add(T_USAGE, "Max CPU/Thread Usage", "%", max);
    for (std::size_t c = 0; c < p.cores.size(); ++c) {
      const auto it = cpu_mhz_.find(p.cores[c].front());
      // Leaves out cores whose clock is unknown or whose last read failed.
      if (it == cpu_mhz_.end() || !std::isfinite(it->second)) continue;
      Reading& r = s.add(T_CLOCK, "Core " + std::to_string(c) + " Clock", "MHz", it->second);
      r.code = 11;
      r.core = static_cast<std::uint32_t>(c);
    }
    for (const HwmonChip* chip : p.temps) {
      // One package reading first, then the rest under their own labels.
      const HwmonInput* package = nullptr;
      // "Package id" and "Tdie" replace an earlier choice, while "Tctl" is taken only if nothing
      // was found yet. A chip with both Tctl and Tdie therefore reports Tdie, in whichever order
      // they come.
      for (const HwmonInput& in : chip->inputs) {
        if (in.type != T_TEMPERATURE) continue;
        if (in.label.starts_with("Package id") || in.label == "Tdie" || (in.label == "Tctl" && !package))
          package = &in;
      }
      if (!package)
        for (const HwmonInput& in : chip->inputs)
          if (in.type == T_TEMPERATURE && in.label.empty()) {
            package = &in;
            // Reached when no label identified the package: the first temperature without a label
            // is used.
            break;
          }
      if (package)
        if (auto v = read_number(package->path))
          s.add(T_TEMPERATURE, "CPU Package", "°C", *v * package->scale);
      for (const HwmonInput& in : chip->inputs) {
        // Tctl and Tdie are dropped even when not chosen, so the processor's temperature is not
        // listed again beside the package reading.
        if (in.type != T_TEMPERATURE || &in == package || in.label == "Tctl" || in.label == "Tdie") continue;
        auto v = read_number(in.path);
        if (!v) continue;
        std::string label = in.label.empty() ? "Temperature " + std::to_string(in.number) : in.label;
        // "Tccd1" becomes "CPU CCD1 (Tdie)": the four letters are cut and the number kept.
        if (label.starts_with("Tccd")) label = "CPU CCD" + label.substr(4) + " (Tdie)";
        s.add(T_TEMPERATURE, label, "°C", *v * in.scale);
      }
    }
    if (std::isfinite(p.power)) s.add(T_POWER, "CPU Package Power", "W", p.power);
  }

  void build_gpu(Model& model, std::size_t k) {
    const Gpu& g = gpus_[k];
    Sensor& s = model.sensors.emplace_back();
    std::size_t same = 0;
    // Counts earlier adapters of the same kind, so each kind is numbered from 0. One integrated
    // and two others become iGPU #0, dGPU #0 and dGPU #1.
    for (std::size_t j = 0; j < k; ++j) same += gpus_[j].integrated == g.integrated;
    s.name = std::string(g.integrated ? "iGPU" : "dGPU") + " [#" + std::to_string(same) + "]: " + g.name;
    s.kind = KIND_GPU;
    s.device = g.name;
    if (g.hwmon) {
      // Temperatures get a pass of their own, so they come before fan, power and clock readings.
      for (const HwmonInput& in : g.hwmon->inputs) {
        if (in.type != T_TEMPERATURE) continue;
        auto v = read_number(in.path);
        if (!v) continue;
        std::string label = in.label == "junction" ? "GPU Hot Spot Temperature"
                            : in.label == "mem"    ? "GPU Memory Junction Temperature"
                                                   : "GPU Temperature";
        s.add(T_TEMPERATURE, label, "°C", *v * in.scale);
      }
      for (const HwmonInput& in : g.hwmon->inputs) {
        if (in.type == T_FAN) {
          // Fan files already hold RPM, so no scale is applied.
          if (auto v = read_number(in.path)) s.add(T_FAN, "GPU Fan", "RPM", *v);
        } else if (in.type == T_POWER) {
          if (auto v = read_number(in.path)) s.add(T_POWER, "GPU Power", "W", *v * in.scale);
        } else if (in.type == T_CLOCK) {
          if (auto v = read_number(in.path))
            s.add(T_CLOCK, in.label == "mclk" ? "GPU Memory Clock" : "GPU Clock", "MHz", *v * in.scale);
        }
      }
    }
    // These files exist only with some drivers; a missing one simply leaves its reading out.
    if (auto busy = read_number(g.card + "/gpu_busy_percent")) s.add(T_USAGE, "GPU Utilization", "%", *busy);
    if (auto used = read_number(g.card + "/mem_info_vram_used"))
      s.add(T_OTHER, "GPU Memory Used", "MB", *used / 1048576.0);
    if (auto speed = read_number(g.card + "/current_link_speed"))
      s.add(T_OTHER, "PCIe Link Speed", "GT/s", *speed);
  }

  std::string kernel_, machine_, os_name_, system_name_, board_name_;
  // Filled once by discover() before any pointer into it is taken. Growing, sorting or reassigning
  // it afterwards would leave the chip pointers in claimed_, board_chips_, packages_, gpus_ and
  // drives_ dangling.
  std::vector<HwmonChip> chips_;
  // Chips that already have an owner; discover() gives the board only what is not in here.
  std::set<const HwmonChip*> claimed_;
  std::vector<const HwmonChip*> board_chips_;
  std::vector<std::pair<std::string, std::string>> zones_;
  std::vector<CpuPackage> packages_;
  std::vector<Gpu> gpus_;
  std::vector<Drive> drives_;
  std::vector<std::string> nets_;
  bool cpu_freq_files_ = false;

  bool have_sample_ = false;
  Clock::time_point sampled_at_;
  // The per-CPU maps are keyed by logical CPU number, not by the dense core index.
  std::unordered_map<int, CpuStat> cpu_before_;
  std::unordered_map<int, double> cpu_usage_;
  std::unordered_map<int, double> cpu_mhz_;
  std::map<std::string, double> mem_;
  std::unordered_map<std::string, NetCounters> net_before_;
  // KB/s received first, sent second.
  std::unordered_map<std::string, std::pair<double, double>> net_rates_;
};

}  // namespace

// Construction touches no files; discovery waits for init().
std::unique_ptr<Source> make_linux_source() { return std::make_unique<LinuxSource>(); }

}  // namespace zl_sdk
