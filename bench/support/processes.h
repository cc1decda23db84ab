// What the window benches read of their own helper processes from /proc:
// which processes they started (the web view's), what each runs, its CPU
// time and its resident memory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zl::bench {

inline std::string proc_file(int pid, const char* name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::string cmdline(int pid) { return proc_file(pid, "cmdline"); }

// The fields of /proc/<pid>/stat after the command name; empty when gone.
inline std::vector<std::string> stat_fields(int pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  std::vector<std::string> f;
  if (close == std::string::npos || close + 2 > stat.size()) return f;
  std::string field;
  for (char ch : stat.substr(close + 2)) {
    if (ch == ' ') {
      f.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  return f;
}

// utime + stime of a process, in clock ticks; 0 when it is gone.
inline long long ticks(int pid) {
  const auto f = stat_fields(pid);
  return f.size() > 12 ? std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) : 0;
}

// Resident memory in KiB; 0 when the process is gone.
inline long long rss_kib(int pid) {
  const std::string status = proc_file(pid, "status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 6);
}

// This process's descendants (the web view's helper processes).
inline std::vector<int> descendants() {
  namespace fs = std::filesystem;
  std::map<int, int> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = stat_fields(std::stoi(name));
    if (f.size() > 1) parent[std::stoi(name)] = std::atoi(f[1].c_str());
  }
  std::set<int> mine{static_cast<int>(::getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (mine.count(ppid) && mine.insert(pid).second) grew = true;
  }
  mine.erase(static_cast<int>(::getpid()));
  return {mine.begin(), mine.end()};
}

// The web content process among them; 0 when there is none.
inline int web_process() {
  for (int pid : descendants())
    if (cmdline(pid).find("WebKitWebProcess") != std::string::npos) return pid;
  return 0;
}

}  // namespace zl::bench
