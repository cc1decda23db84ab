// schtasks.exe stand-in: keeps a logon task as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<task>.desktop (else ~/.config/autostart), so
// that start at logon works on a Linux desktop. Serves what the application
// runs and nothing more:
//   /query /tn <task> [/fo LIST /v]
//   /delete /tn <task> /f
//   /create /tn <task> /xml <file> /f   (UTF-16LE task definition with BOM)
#include <sys/stat.h>

#include <map>

#include "standin.h"

namespace {

using namespace zl::standin;

// Maps three task operations onto one desktop file per task. main parses the arguments, derives
// the file path from the checked task name, and hands both to do_query, do_delete or do_create.
// Creation decodes the XML to UTF-8, picks out the few elements it supports and writes them as
// escaped key lines, which a query later parses and prints as a listing. The file is the only
// state kept between runs, so the writing and reading sides must agree on key names and escaping.
constexpr int EXIT_REFUSED = 1;
// do_create writes all three keys, and do_query reads back the author and user id. Entries already
// on disk carry these names, so renaming one leaves its row blank or absent for older tasks.
constexpr const char* TASK_KEY = "X-ZL-Task";
constexpr const char* AUTHOR_KEY = "X-ZL-Task-Author";
constexpr const char* USER_ID_KEY = "X-ZL-Task-UserId";

// Returns the exit code so that callers can print and leave in one statement.
int refuse(std::string_view message) {
  print_err("ERROR: ");
  print_err(message);
  print_err("\n");
  return EXIT_REFUSED;
}

// A task name becomes a file name: plain characters only.
bool valid_task_name(std::string_view name) {
  // With no slash allowed, the name stays inside the autostart folder. Refusing a leading dot
  // rules out ".." and keeps tasks apart from the temporary files of do_create, which start with
  // one. Those add 16 characters, so 200 becomes at most 216, below the usual limit of 255 for a
  // file name.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

// A relative or empty variable is ignored, since it would make the result depend on the current
// folder. XDG_CONFIG_HOME=/c gives /c/autostart, otherwise HOME=/h gives /h/.config/autostart.
std::optional<std::string> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/autostart";
  return std::nullopt;
}

// --- desktop entry values -------------------------------------------------

std::string escape_value(std::string_view text) {
  // A raw line break would end the value and let the rest be read as another key, so control
  // characters become two-character escapes. unescape_value must undo each one added here.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      // Only a blank at the very start needs an escape, because readers may strip blanks after the
      // equals sign. Later ones stay as they are.
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Inverse of escape_value. A backslash before any other character yields that character, which
// also covers the doubled backslash, and a lone one at the end is kept. The quoting added by
// exec_of is a separate layer and stays in the result.
std::string unescape_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char n = text[++i];
    out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n);
  }
  return out;
}

// The program as one quoted Exec argument: inside the quotes the double
// quote, backquote, dollar and backslash take a backslash, % is doubled
// (field codes), then the value is escaped.
std::string exec_of(std::string_view program) {
  // Two layers apply, in this order. For a\b the quoting gives "a\\b", and escape_value then
  // doubles both backslashes, so one in the path becomes four in the file. A dollar sign ends up
  // behind two backslashes, and a percent sign is just doubled.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return escape_value(quoted);
}

std::map<std::string, std::string> read_entry(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // The split is at the first equals sign, so values may contain more of them.
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    // emplace keeps the first value when a key is repeated. Group headings are skipped without
    // being tracked, so keys of all groups share one map.
    keys.emplace(line.substr(0, eq), unescape_value(line.substr(eq + 1)));
  }
  return keys;
}

// --- task definition --------------------------------------------------------

void append_utf8(std::string& out, std::uint32_t cp) {
  // The branches pick one to four bytes by size, with six bits in each continuation byte. For
  // example, 0x20AC takes the third branch and becomes E2 82 AC. Callers pass values up to
  // 0x10FFFF, which fit in four bytes.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE with its byte-order mark to UTF-8; nothing when it is not that.
std::optional<std::string> decode_utf16le(std::string_view bytes) {
  // The length must be even because the loop reads two bytes at a time. A file holding just the
  // mark passes and gives an empty string.
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE) {
    return std::nullopt;
  }
  std::string out;
  auto unit = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  for (size_t i = 2; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate is valid only with a low one right after it, and this test keeps unit
      // from reading past the end.
      if (i + 2 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra step of i then skips the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string unescape_xml(std::string_view text) {
  std::string out;
  // A single pass, so replaced text is not scanned again: &amp;lt; becomes &lt; and not a bare
  // less-than sign. A reference that isn't recognised keeps its ampersand, and the scan goes on
  // with the next character, leaving the text unchanged.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      // For &#x41; the digits are "41" in base 16, giving A, and &#65; gives the same in base 10.
      // Leftover characters, zero and values above 0x10FFFF leave the reference as text.
      const std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (digits.empty() || *end != '\0' || cp == 0 || cp > 0x10FFFF) {
        out.push_back('&');
        continue;
      }
      append_utf8(out, static_cast<std::uint32_t>(cp));
    } else {
      out.push_back('&');
      continue;
    }
    // Moves to the semicolon, and the loop's own increment steps past it.
    i = semi;
  }
  return out;
}

// The content of the first <tag> ... </tag> (the start tag may carry
// attributes); nothing when absent.
std::optional<std::string_view> element(std::string_view xml, std::string_view tag) {
  // A plain text search without a parser. The result is a view into xml, so the caller must keep
  // that string alive while using it.
  size_t at = 0;
  while ((at = xml.find(std::string("<").append(tag), at)) != std::string_view::npos) {
    const size_t after = at + 1 + tag.size();
    // Checks that the name ends here, so that a search for Exec passes over ExecutionTimeLimit and
    // goes on behind it.
    if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ')) {
      const size_t open_end = xml.find('>', after);
      if (open_end == std::string_view::npos) return std::nullopt;
      // A self-closed element is present but empty. It returns an empty view, which callers can
      // tell from the nullopt of an absent one.
      if (xml[open_end - 1] == '/') return std::string_view();
      const size_t close = xml.find(std::string("</").append(tag).append(">"), open_end);
      if (close == std::string_view::npos) return std::nullopt;
      return xml.substr(open_end + 1, close - open_end - 1);
    }
    at = after;
  }
  return std::nullopt;
}

// Absent and empty elements both give an empty string. Use element directly where the difference
// matters, as do_create does for Arguments.
std::string element_text(std::string_view xml, std::string_view tag) {
  auto e = element(xml, tag);
  return e ? unescape_xml(*e) : std::string();
}

// The optionals record whether an option was given at all, which lets each operation refuse those
// it does not take. The verb is stored unchecked and compared in main.
struct Args {
  std::string verb;
  std::optional<std::string> task, xml, format;
  bool verbose = false, force = false;
};

std::optional<Args> parse_args(int argc, char** argv, std::string& problem) {
  Args a;
  if (argc < 2) {
    problem = "no operation given (/query, /delete or /create).";
    return std::nullopt;
  }
  a.verb = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the option's value and advances i past it, whatever it looks
    // like, so "/tn /f" names a task "/f". It fails when nothing follows. arg still holds the
    // option itself, which is what the error message then shows.
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    bool ok = true;
    if (ascii_iequals(arg, "/tn")) {
      ok = value(a.task);
    } else if (ascii_iequals(arg, "/xml")) {
      ok = value(a.xml);
    } else if (ascii_iequals(arg, "/fo")) {
      ok = value(a.format);
    } else if (ascii_iequals(arg, "/v")) {
      a.verbose = true;
    } else if (ascii_iequals(arg, "/f")) {
      a.force = true;
    } else {
      ok = false;
    }
    if (!ok) {
      problem = "Invalid argument/option - '" + std::string(arg) + "'.";
      return std::nullopt;
    }
  }
  if (!a.task) {
    problem = "this schtasks.exe needs /tn <task name>.";
    return std::nullopt;
  }
  // One leading backslash, the root folder in a task path, is dropped, so \Demo and Demo mean the
  // same task. Any further backslash fails the name check.
  if (!a.task->empty() && a.task->front() == '\\') a.task->erase(0, 1);
  if (!valid_task_name(*a.task)) {
    problem = "task names here are letters, digits, blanks, '_', '-' and '.' only.";
    return std::nullopt;
  }
  return a;
}

int do_query(const Args& a, const std::string& entry) {
  // Either /v or /fo asks for the listing, and then both must be there with LIST as the format.
  // With neither, the short table is printed.
  const bool listing = a.verbose || a.format;
  if (listing && !(a.verbose && a.format && ascii_iequals(*a.format, "LIST"))) {
    return refuse("this schtasks.exe lists tasks only with /fo LIST /v.");
  }
  if (a.force || a.xml) return refuse("/query takes /tn, and /fo LIST /v for a listing.");
  int error = 0;
  auto text = read_whole_file(entry, error);
  if (!text) {
    // A missing folder or file means that the task does not exist. Other errors, such as denied
    // access, are reported with their path.
    if (error == ENOENT || error == ENOTDIR) return refuse("The system cannot find the file specified.");
    return refuse(entry + ": " + errno_text(error));
  }
  auto keys = read_entry(*text);
  auto key = [&](const char* name) {
    auto it = keys.find(name);
    return it == keys.end() ? std::string() : it->second;
  };
  if (!listing) {
    print_out("\nFolder: \\\nTaskName                                 Next Run Time          Status\n");
    print_out("======================================== ====================== ===============\n");
    // Cut to 40 characters and padded to 41, so that even the longest name leaves a blank before
    // the next column.
    std::string name = a.task->substr(0, 40);
    name.resize(41, ' ');
    print_out(name + "N/A                    Ready\n");
    return 0;
  }
  // The zeroed array and the size of one less keep a final NUL in place even if the host name is
  // cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  auto row = [](std::string_view label, std::string_view value) {
    std::string line(label);
    line.resize(38, ' ');
    print_out(line + std::string(value) + "\n");
  };
  print_out("\nFolder: \\\n");
  row("HostName:", host);
  row("TaskName:", "\\" + *a.task);
  row("Next Run Time:", "N/A");
  row("Status:", "Ready");
  row("Logon Mode:", "Interactive only");
  row("Author:", key(AUTHOR_KEY));
  row("Task To Run:", key("Exec"));
  row("Comment:", key("Comment"));
  // Only the exact value "false" shows as disabled. An entry without the key counts as enabled.
  row("Scheduled Task State:", key("X-GNOME-Autostart-enabled") == "false" ? "Disabled" : "Enabled");
  if (keys.contains(USER_ID_KEY)) row("Run As User:", key(USER_ID_KEY));
  row("Schedule Type:", "At logon time");
  return 0;
}

int do_delete(const Args& a, const std::string& entry) {
  if (!a.force) return refuse("/delete needs /f here; this schtasks.exe does not ask.");
  if (a.xml || a.format || a.verbose) return refuse("/delete takes /tn and /f only.");
  // Deletes without looking first and lets errno tell a missing task from a real failure, so there
  // is no gap between a check and the removal.
  if (::unlink(entry.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refuse("The system cannot find the file specified.");
    return refuse(entry + ": " + errno_text(errno));
  }
  print_out("SUCCESS: The scheduled task \"" + *a.task + "\" was successfully deleted.\n");
  return 0;
}

bool make_dirs(const std::string& dir) {
  // Creates each parent in turn: /h/.config/autostart tries /h, /h/.config and then the full path.
  // Starting at 1 avoids an empty first part, and the step where at equals the size handles the
  // last one.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    // A folder that already exists is the normal case and not a failure. New ones are open to
    // their owner only.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The definition is read and checked in full before anything is written, so a refused task leaves
// no folder or file behind.
int do_create(const Args& a, const std::string& dir, const std::string& entry) {
  if (!a.xml) return refuse("this schtasks.exe creates tasks only from /xml <file>.");
  if (a.format || a.verbose) return refuse("/create takes /tn, /xml and /f only.");
  int error = 0;
  auto bytes = read_whole_file(*a.xml, error);
  if (!bytes) return refuse(*a.xml + ": " + errno_text(error));
  auto xml = decode_utf16le(*bytes);
  if (!xml) return refuse("the task definition is not UTF-16LE text with a byte-order mark.");
  auto task = element(*xml, "Task");
  // The searches run inside the Task element, and the resulting views point into xml, which must
  // stay unchanged until the text is built.
  auto trigger = task ? element(*task, "LogonTrigger") : std::nullopt;
  auto exec = task ? element(*task, "Exec") : std::nullopt;
  if (!task || !trigger || !exec)
    return refuse("this schtasks.exe registers logon tasks with one Exec action only.");
  // Even an empty Arguments element is refused, because exec_of writes the program as the sole
  // argument.
  if (element(*exec, "Arguments")) return refuse("task actions with arguments are not supported here.");
  const std::string command = element_text(*exec, "Command");
  if (command.empty()) return refuse("the task has no command to run.");
  // The trigger and the settings each have their own Enabled, and either one can switch the task
  // off. A missing element yields an empty string and so counts as on.
  const bool enabled = element_text(*trigger, "Enabled") != "false" &&
                       element_text(element(*task, "Settings").value_or(""), "Enabled") != "false";
  struct stat st {};
  if (!a.force && ::stat(entry.c_str(), &st) == 0)
    return refuse("Cannot create a file when that file already exists.");

  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_value(*a.task) + "\n";
  const std::string description = element_text(*task, "Description");
  if (!description.empty()) text += "Comment=" + escape_value(description) + "\n";
  text += "Exec=" + exec_of(command) + "\n";
  text += "Terminal=false\nNoDisplay=true\n";
  text += std::string("X-GNOME-Autostart-enabled=") + (enabled ? "true" : "false") + "\n";
  // The stored name has its leading backslash back, which escape_value doubles in the file.
  text += std::string(TASK_KEY) + "=" + escape_value("\\" + *a.task) + "\n";
  text += std::string(AUTHOR_KEY) + "=" + escape_value(element_text(*task, "Author")) + "\n";
  text += std::string(USER_ID_KEY) + "=" + escape_value(element_text(*task, "UserId")) + "\n";

  if (!make_dirs(dir)) return refuse(dir + ": " + errno_text(errno));
  // Whole-file replacement: a session manager never reads half an entry.
  std::string temp = dir + "/." + *a.task + ".desktop.XXXXXX";
  // The temporary file is in the target folder because rename replaces a file atomically only
  // within one file system. mkostemp fills in the X characters in temp itself, so the later rename
  // and unlink use the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return refuse(dir + ": " + errno_text(errno));
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  // write may accept only part of the data, so the loop moves on by what was taken. An interrupted
  // call is repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  const int saved = errno;
  // mkostemp creates the file for its owner only, hence the wider mode. fsync comes before the
  // rename so that the final name does not point at data still waiting to reach the disk.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // rename replaces an existing entry in one step. If anything failed, the temporary file is
  // removed and a previous entry stays as it was.
  if (!ok || ::rename(temp.c_str(), entry.c_str()) != 0) {
    const int err = ok ? errno : saved;
    ::unlink(temp.c_str());
    return refuse(entry + ": " + errno_text(err));
  }
  print_out("SUCCESS: The scheduled task \"" + *a.task + "\" has successfully been created.\n");
  return 0;
}

}  // namespace

// Arguments and folder are checked before the verb, so an unknown verb without /tn gets the
// message about /tn. Once parse_args succeeds, the task is set and valid as a file name, which the
// path built below relies on.
int main(int argc, char** argv) {
  std::string problem;
  auto args = parse_args(argc, argv, problem);
  if (!args) return refuse(problem);
  auto dir = autostart_dir();
  if (!dir) return refuse("no autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path.");
  const std::string entry = *dir + "/" + args->task.value() + ".desktop";
  if (ascii_iequals(args->verb, "/query")) return do_query(*args, entry);
  if (ascii_iequals(args->verb, "/delete")) return do_delete(*args, entry);
  if (ascii_iequals(args->verb, "/create")) return do_create(*args, *dir, entry);
  return refuse("Invalid argument/option - '" + args->verb + "'.");
}
