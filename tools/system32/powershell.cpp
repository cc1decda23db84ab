// powershell.exe stand-in: answers the one query the application makes,
// the installed memory modules,
//   -NoProfile -NonInteractive -WindowStyle Hidden -Command <MEMORY_QUERY>
// from the machine's DMI tables: the type 17 (memory device) entries that
// the kernel exposes under /sys/firmware/dmi/entries, else dmidecode when it
// is installed. Output as PowerShell's ConvertTo-Json -Compress writes it:
// one object for one module, an array for several, [] for none.
#include <dirent.h>
#include <spawn.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "standin.h"

// Checks the command line, collects maker and part number of the fitted memory modules, and prints
// them as compact JSON. Control runs from main to modules_from_entries, which decodes each raw
// table with parse_memory_device. If that source returns nullopt, the text route of
// dmidecode_output and modules_from_dmidecode takes over. Both routes yield the same Module list
// and drop empty slots, so the JSON step needs no knowledge of the source. An empty optional means
// the source could not be used, while an empty vector means it worked and found no module.
extern char** environ;

namespace {

using namespace zl::standin;

// Compared byte for byte with the last argument in main, so any change in spacing or case here
// makes the program refuse the query.
constexpr std::string_view MEMORY_QUERY =
    "(Get-CimInstance Win32_PhysicalMemory | Select-Object Manufacturer,PartNumber | ConvertTo-Json "
    "-Compress)";
// Tests point this at a folder of their own entries.
constexpr const char* ENTRIES_DIR_ENV = "ZL_DMI_ENTRIES_DIR";
constexpr const char* ENTRIES_DIR = "/sys/firmware/dmi/entries";

// Either field may be empty when the table names no such string. The module is still listed, with
// an empty JSON value.
struct Module {
  std::string manufacturer;
  std::string part_number;
};

// One raw SMBIOS structure of type 17: formatted area, then its strings.
std::optional<Module> parse_memory_device(std::string_view raw) {
  // Byte 0 holds the structure type and byte 1 the length of the formatted area, so the header
  // must be there before either is read.
  if (raw.size() < 4 || static_cast<unsigned char>(raw[0]) != 17) return std::nullopt;
  const size_t length = static_cast<unsigned char>(raw[1]);
  // The highest offset read below is 0x1A, so the formatted area needs at least 0x1B (27) bytes.
  // This check is what keeps the fixed offsets within raw.
  if (length < 0x1B || raw.size() < length) return std::nullopt;
  // The size is a little-endian word: bytes 00 20 give 0x2000. Only zero matters here, and the
  // casts stop bytes of 0x80 and up from being sign-extended.
  const unsigned size = static_cast<unsigned char>(raw[0x0C]) | (static_cast<unsigned char>(raw[0x0D]) << 8);
  if (size == 0) return std::nullopt;  // an empty slot
  // The strings follow the formatted area, each ended by a NUL, and an empty one closes the set.
  // "AB\0CD\0\0" yields AB and CD. A last string without its NUL is dropped.
  std::vector<std::string_view> strings;
  size_t at = length;
  while (at < raw.size() && raw[at] != '\0') {
    const size_t end = raw.find('\0', at);
    if (end == std::string_view::npos) break;
    strings.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  // The byte at offset is a string number that counts from 1, so 2 picks strings[1]. Zero means no
  // string, and it or a number past the end gives an empty result.
  auto string_at = [&](size_t offset) {
    const size_t index = static_cast<unsigned char>(raw[offset]);
    return index == 0 || index > strings.size() ? std::string() : std::string(strings[index - 1]);
  };
  return Module{string_at(0x17), string_at(0x1A)};
}

// Entries "17-<n>" in their order; nothing when the folder cannot be read.
std::optional<std::vector<Module>> modules_from_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<long, std::string>> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("17-")) continue;
    char* end = nullptr;
    // The number is parsed so that sorting is numeric and 17-10 follows 17-2. Names such as "17-"
    // or "17-1x" fail the test on end and are skipped.
    const long n = std::strtol(e->d_name + 3, &end, 10);
    if (end != e->d_name + 3 && *end == '\0') names.emplace_back(n, std::string(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Module> modules;
  for (const auto& [n, name] : names) {
    int error = 0;
    // One unreadable entry discards the whole result instead of returning a partial list, because
    // main tries dmidecode only on nullopt. An entry that reads but does not parse is merely
    // skipped.
    auto raw = read_whole_file(dir + "/" + name + "/raw", error);
    if (!raw) return std::nullopt;  // root-only tables: let dmidecode try
    if (auto m = parse_memory_device(*raw)) modules.push_back(*m);
  }
  return modules;
}

// Returns the full text only if the program starts and exits with 0. Otherwise the result is
// nullopt and main prints an empty list.
std::optional<std::string> dmidecode_output() {
  const char* program = nullptr;
  for (const char* candidate : {"/usr/sbin/dmidecode", "/sbin/dmidecode"}) {
    if (::access(candidate, X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (program == nullptr) return std::nullopt;
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child. The dup2 action gives it a copy
  // as standard output that survives the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-t"), const_cast<char*>("17"), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end must already be closed here, or read would not report end of file.
  // Reading to the end comes before waitpid, since a child blocked on a full pipe would not exit.
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Waits again when a signal interrupts, so that status is filled in before it is examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exit_status_of(status) != 0) return std::nullopt;
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// "Memory Device" blocks of dmidecode's text; empty slots are left out.
std::vector<Module> modules_from_dmidecode(const std::string& text) {
  std::vector<Module> modules;
  std::optional<Module> current;
  bool empty_slot = false;
  // Closes the block being built and resets the state for the next one. It does nothing without a
  // current block, so it may be called at every boundary.
  auto flush = [&] {
    if (current && !empty_slot) modules.push_back(*current);
    current.reset();
    empty_slot = false;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line == "Memory Device") {
      flush();
      current = Module{};
      continue;
    }
    // Only lines with exactly one leading tab are properties. Deeper ones continue a list value
    // and are skipped. A non-empty line without a tab starts something else and ends the block,
    // while a blank line leaves it open.
    if (!current || line.empty() || line[0] != '\t' || (line.size() > 1 && line[1] == '\t')) {
      if (!line.empty() && line[0] != '\t') flush();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (key == "Size" && value == "No Module Installed") empty_slot = true;
    if (key == "Manufacturer") current->manufacturer = value;
    if (key == "Part Number") current->part_number = value;
  }
  // The last block has no following heading to close it, so it is stored here.
  flush();
  return modules;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ours = argc == 7 && std::string_view(argv[1]) == "-NoProfile" &&
                    std::string_view(argv[2]) == "-NonInteractive" &&
                    std::string_view(argv[3]) == "-WindowStyle" && std::string_view(argv[4]) == "Hidden" &&
                    std::string_view(argv[5]) == "-Command" && std::string_view(argv[6]) == MEMORY_QUERY;
  if (!ours) {
    print_err(
        "this powershell.exe answers one query only: -NoProfile -NonInteractive -WindowStyle Hidden -Command "
        "<memory module query>\n");
    return 1;
  }
  std::vector<Module> modules;
  const char* dir = std::getenv(ENTRIES_DIR_ENV);
  // A readable folder without modules still counts as an answer, so dmidecode is not run then. It
  // is also not run when the environment variable is set, which keeps the real machine's data out
  // of the result.
  if (auto found = modules_from_entries(dir != nullptr ? dir : ENTRIES_DIR)) {
    modules = std::move(*found);
  } else if (dir == nullptr) {
    if (auto text = dmidecode_output()) modules = modules_from_dmidecode(*text);
  }
  // The ordered type keeps Manufacturer before PartNumber, as in the query. The plain json type
  // would sort keys by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : modules) {
    list.push_back({{"Manufacturer", m.manufacturer}, {"PartNumber", m.part_number}});
  }
  const auto& shown = list.size() == 1 ? list[0] : list;
  // An indent of -1 gives a single line. Bytes that are not valid UTF-8 become the replacement
  // character, where the default handler would throw.
  print_out(shown.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  print_out("\n");
  return 0;
}
