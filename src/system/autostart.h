// Start at logon: one scheduled task named after the product, registered
// from a task definition through schtasks.exe (cmd.exe as its fallback), and
// the removal of the old Run value of the same name.
//
// On Linux our schtasks.exe keeps the task as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<task>.desktop (else ~/.config/autostart); that
// entry is what the task cache key stands for here. The Run value lives in
// the registry store (registry_store.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_AUTOSTART = "lumoracontrolhmi_lib::autostart";

inline constexpr const char* AUTOSTART_TASK_NAME = "ZEPHYRLINE";
inline constexpr const char* AUTOSTART_XML_SUFFIX = "_autostart.xml";
inline constexpr const char* TASK_XML_NAMESPACE = "http://schemas.microsoft.com/windows/2004/02/mit/task";

bool is_system_account(std::string_view name);
std::string escape_xml(std::string_view text);

// Who the task is made for. On Linux "COMPUTERNAME" falls back to the host
// name when the variable is absent (the system always sets it).
struct AutostartIdentity {
  std::string user_name;
  std::string user_id;
};
AutostartIdentity autostart_identity();

// The task definition text; the three values are escaped here.
std::string build_task_xml(std::string_view user_name, std::string_view user_id, std::string_view program);
// Byte-order mark FF FE, then the UTF-16 code units, low byte first.
std::string encode_utf16le_with_bom(std::string_view utf8);

// The account of a "schtasks /query /fo LIST /v" listing, if it names one.
std::optional<std::string> parse_run_as_account(std::string_view listing);

// Where our schtasks.exe keeps the task of the given name.
Result<std::filesystem::path> autostart_entry_path(std::string_view task_name);

bool task_in_task_cache();
std::optional<std::string> query_task_run_as();
void delete_autostart_task();
bool create_task_via_cmd(const std::string& xml_path);
void remove_legacy_run_value();

// Commands of the settings page.
// JSON boolean: whether the task exists; never rejects.
bool check_autostart();
// JSON true once registered; rejects with the error text.
Result<bool> enable_autostart();
// Deletes the task, then removes the Run value; answers false.
bool disable_autostart();

}  // namespace zl
