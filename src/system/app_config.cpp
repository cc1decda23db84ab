/*
 * Keeps the application's settings, a record of three fields, as a JSON file in the install
 * folder. Text from disk is checked as UTF-8 and then parsed in one forward pass by a hand-written
 * reader, which stops at the first fault and gives its line and column. Saving writes the whole
 * file anew, after a file that no longer parses has been kept beside it under a stamped name.
 * Start-up brings over a legacy file or writes the defaults, and the language lookup repairs what
 * it cannot use. Every read-then-write sequence holds one process-wide recursive lock, which the
 * save takes again inside it.
 */
#include "system/app_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/text.h"
#include "shell/context.h"
#include "system/install_paths.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

// The three member names are matched byte for byte by the reader and written by
// serialize_app_config, so changing one here changes both sides, and files already on disk no
// longer match.
constexpr std::string_view kLanguage = "Language";
constexpr std::string_view kProcessPriority = "ProcessPriority";
constexpr std::string_view kStartMinimized = "StartMinimized";
constexpr std::string_view kRecordName = "struct AppConfig";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// "YYYYMMDD-HHMMSS" after the prefix.
constexpr std::size_t DAMAGED_STAMP_SIZE = 15;

// " at line L column C" for the byte at index, one column past the last byte
// at the end of input: the same convention as every other JSON error here.
std::string position_text(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = text.empty() ? 0 : index - line_start + 1;
  return fmt::format(" at line {} column {}", line, column);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The negative answer for anything but a hex digit is what read_hex4 tests to refuse an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the record straight from the text, in stream order, so the first
// fault met is the one reported. Unknown members are skipped (validated, not
// kept), and only the record's own fields are checked for duplicates.
class RecordReader {
 public:
  // Only a view is kept, so the text must outlive the reader. One reader serves one read(), as the
  // position is not set back.
  explicit RecordReader(std::string_view text) : text_(text) {}

  Result<AppConfig> read() {
    AppConfig config;
    skip_space();
    if (at_end()) return error("EOF while parsing a value", pos_);
    bool ok = false;
    if (peek() == '{') {
      ok = read_object(config);
    } else if (peek() == '[') {
      ok = read_array(config);
    } else {
      ok = invalid_type(kRecordName);
    }
    if (!ok) return fail(error_);
    skip_space();
    // Only white space may follow the record; a second value or a stray brace fails the whole
    // text.
    if (!at_end()) return error("trailing characters", pos_);
    return config;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check, so each caller must have ruled out at_end() first.
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // Two ways to report with the same wording: error() makes the failed Result that read() returns,
  // while set_error() stores the text and answers false, so that a helper can report and leave in
  // one statement.
  std::unexpected<std::string> error(std::string_view reason, std::size_t index) {
    return fail(fmt::format("{}{}", reason, position_text(text_, index)));
  }
  bool set_error(std::string_view reason, std::size_t index) {
    error_ = fmt::format("{}{}", reason, position_text(text_, index));
    return false;
  }

  // Expects pos_ on the opening brace and leaves it just past the closing one. The record itself
  // counts as nesting level 1, from which skip_value goes on counting.
  bool read_object(AppConfig& config) {
    ++pos_;
    depth_ = 1;
    // Optionals tell a member not yet seen from one that holds an empty string or false. The
    // duplicate check needs that: a second StartMinimized is refused even when the first was
    // false.
    std::optional<std::string> language, priority;
    std::optional<bool> minimized;
    skip_space();
    if (at_end()) return set_error("EOF while parsing an object", pos_);
    if (peek() != '}') {
      for (;;) {
        // There is a byte to look at here on each pass: the check before the loop covers the
        // first, the one after the comma the later ones.
        if (peek() != '"') return set_error("key must be a string", pos_);
        std::string key;
        if (!read_string(&key)) return false;
        // Reported at the byte right after the member's name.
        const bool duplicate = (key == kLanguage && language) || (key == kProcessPriority && priority) ||
                               (key == kStartMinimized && minimized);
        if (duplicate) return set_error(fmt::format("duplicate field `{}`", key), pos_);
        skip_space();
        if (at_end()) return set_error("EOF while parsing an object", pos_);
        if (peek() != ':') return set_error("expected `:`", pos_);
        ++pos_;
        skip_space();
        if (key == kLanguage) {
          if (!read_string_field(language)) return false;
        } else if (key == kProcessPriority) {
          if (!read_string_field(priority)) return false;
        } else if (key == kStartMinimized) {
          if (!read_bool_field(minimized)) return false;
        } else if (!skip_value()) {
          return false;
        }
        skip_space();
        if (at_end()) return set_error("EOF while parsing an object", pos_);
        if (peek() == '}') break;
        if (peek() != ',') return set_error("expected `,` or `}`", pos_);
        ++pos_;
        skip_space();
        if (at_end()) return set_error("EOF while parsing a value", pos_);
        // After a comma another member must follow, so `{"Language":"en",}` is refused at the
        // brace.
        if (peek() == '}') return set_error("trailing comma", pos_);
      }
    }
    // A missing field is reported at the closing brace, once the whole
    // object has been read.
    const std::size_t close = pos_++;
    if (!language) return set_error("missing field `Language`", close);
    config.Language = std::move(*language);
    // Without the member, config keeps the value it was constructed with, the same as in
    // default_app_config().
    if (priority) config.ProcessPriority = std::move(*priority);
    config.StartMinimized = minimized.value_or(false);
    return true;
  }

  // The record may also be a list, read by position: language, priority, minimized. Elements can
  // be left out from the end only, so `["en"]` is complete and `[]` is refused.
  bool read_array(AppConfig& config) {
    ++pos_;
    depth_ = 1;
    skip_space();
    if (at_end()) return set_error("EOF while parsing a list", pos_);
    if (peek() == ']') return set_error(fmt::format("invalid length 0, expected {}", kRecordName), pos_);
    std::optional<std::string> language, priority;
    std::optional<bool> minimized;
    for (int index = 0;; ++index) {
      if (index == 0) {
        if (!read_string_field(language)) return false;
      } else if (index == 1) {
        if (!read_string_field(priority)) return false;
      } else if (index == 2) {
        if (!read_bool_field(minimized)) return false;
      } else {
        return set_error("trailing characters", pos_);  // a fourth element
      }
      skip_space();
      if (at_end()) return set_error("EOF while parsing a list", pos_);
      if (peek() == ']') break;
      if (peek() != ',') return set_error("expected `,` or `]`", pos_);
      ++pos_;
      skip_space();
      if (at_end()) return set_error("EOF while parsing a value", pos_);
      if (peek() == ']') return set_error("trailing comma", pos_);
    }
    ++pos_;
    // Language is set for certain here: the empty list has already returned, and the loop cannot
    // break before element 0 has been read.
    config.Language = std::move(*language);
    if (priority) config.ProcessPriority = std::move(*priority);
    config.StartMinimized = minimized.value_or(false);
    return true;
  }

  // Sets out only after the whole string has been read. A JSON null is not taken as an absent
  // member but refused as the wrong type.
  bool read_string_field(std::optional<std::string>& out) {
    if (at_end()) return set_error("EOF while parsing a value", pos_);
    if (peek() != '"') return invalid_type("a string");
    std::string value;
    if (!read_string(&value)) return false;
    out = std::move(value);
    return true;
  }

  bool read_bool_field(std::optional<bool>& out) {
    if (at_end()) return set_error("EOF while parsing a value", pos_);
    // read_literal moves pos_ past the word, so the start is kept to tell true from false by its
    // first letter.
    const std::size_t start = pos_;
    if (peek() == 't' || peek() == 'f') {
      if (!read_literal()) return false;
      out = text_[start] == 't';
      return true;
    }
    return invalid_type("a boolean");
  }

  // The value at pos_ is of the wrong kind: name what is there, or report
  // the syntax error that stops us from naming it.
  bool invalid_type(std::string_view expected) {
    const std::size_t start = pos_;
    std::string found;
    const char c = peek();
    if (c == '[') {
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else if (c == '"') {
      std::string value;
      // The string is read to its end before it is named, so a syntax fault inside it is reported
      // in place of the type mismatch.
      if (!read_string(&value)) return false;
      found = describe_json_value(Json(std::move(value)));
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!read_literal()) return false;
      found = c == 'n' ? "null" : fmt::format("boolean `{}`", c == 't');
    } else if (c == '-' || is_digit(c)) {
      if (!read_number()) return false;
      // read_number has already checked the grammar of this slice, so a refusal by the parser is
      // reported as a number out of range.
      auto number = parse_json(text_.substr(start, pos_ - start));
      if (!number) return set_error("number out of range", start);
      found = describe_json_value(*number);
    } else {
      return set_error("expected value", start);
    }
    return set_error(fmt::format("invalid type: {}, expected {}", found, expected), start);
  }

  // The caller has seen t, f or n; whatever is not t or f is compared with null. The byte after
  // the word is not looked at: in an object, `truex` passes here and fails at the x, where a comma
  // or brace is expected.
  bool read_literal() {
    const char c = peek();
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (at_end()) return set_error("EOF while parsing a value", pos_);
      if (peek() != word[k]) return set_error("expected ident", pos_);
    }
    return true;
  }

  // Takes one digit or more, which is why `1.` and `1e` are refused.
  bool read_digits() {
    if (at_end()) return set_error("EOF while parsing a value", pos_);
    if (!is_digit(peek())) return set_error("invalid number", pos_);
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  // Checks the form only, not the size, so a skipped member may hold 1e999. A leading zero must
  // stand alone before the fraction or exponent: `0.5` passes, `01` fails at the 1.
  bool read_number() {
    if (peek() == '-') ++pos_;
    if (at_end()) return set_error("EOF while parsing a value", pos_);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return set_error("invalid number", pos_);
    } else if (!read_digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!read_digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!read_digits()) return false;
    }
    return true;
  }

  // Each digit shifts the earlier ones up by four bits, so `00e9` gives 0xE9. On success pos_ is
  // past the fourth digit; on a bad one it stays there, and that is the column reported.
  bool read_hex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (at_end()) return set_error("EOF while parsing a string", pos_);
      const int v = hex_value(peek());
      if (v < 0) return set_error("invalid escape", pos_);
      out = (out << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  // pos_ is on the opening quote; the text is already known to be UTF-8.
  bool read_string(std::string* out) {
    // With a null out the string is checked but not stored, which skip_value uses for unknown
    // members. Bytes outside escapes are copied one at a time; multi-byte characters survive this
    // because parse_app_config checked the encoding beforehand.
    ++pos_;
    for (;;) {
      if (at_end()) return set_error("EOF while parsing a string", pos_);
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative there, and all
      // non-ASCII text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return set_error("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c != '\\') {
        if (out) out->push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return set_error("EOF while parsing a string", pos_);
      char plain = 0;
      switch (peek()) {
        case '"':
        case '\\':
        case '/':
          plain = peek();
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return set_error("invalid escape", pos_);
      }
      ++pos_;
      if (plain != 0) {
        if (out) out->push_back(plain);
        continue;
      }
      // pos_ is already past the u, so two back is the backslash, and surrogate faults are
      // reported at the start of the escape.
      const std::size_t escape_start = pos_ - 2;
      char32_t cp = 0;
      if (!read_hex4(cp)) return false;
      // A trailing half with no leading half before it is not a character.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("invalid unicode code point", escape_start);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by its trailing half.
        for (const char want : {'\\', 'u'}) {
          if (at_end()) return set_error("EOF while parsing a string", pos_);
          if (peek() != want) return set_error("invalid unicode code point", escape_start);
          ++pos_;
        }
        char32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return set_error("invalid unicode code point", escape_start);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
    }
  }

  // Any JSON value, checked and dropped.
  bool skip_value() {
    // Calls itself for each nested value and leaves pos_ just past the value it skipped. What is
    // dropped here is not written back, because serialize_app_config knows only the three fields.
    if (at_end()) return set_error("EOF while parsing a value", pos_);
    const char c = peek();
    if (c == '"') return read_string(nullptr);
    if (c == 't' || c == 'f' || c == 'n') return read_literal();
    if (c == '-' || is_digit(c)) return read_number();
    if (c != '[' && c != '{') return set_error("expected value", pos_);
    // Bounds the recursion, so a deeply nested unknown member ends in an error and not in an
    // exhausted stack. Only lists and objects count as levels.
    if (depth_ >= JSON_MAX_DEPTH) return set_error("recursion limit exceeded", pos_);
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    const std::string_view eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
    ++depth_;
    ++pos_;
    skip_space();
    if (at_end()) return set_error(eof, pos_);
    if (peek() != close) {
      for (;;) {
        if (object) {
          if (peek() != '"') return set_error("key must be a string", pos_);
          if (!read_string(nullptr)) return false;
          skip_space();
          if (at_end()) return set_error(eof, pos_);
          if (peek() != ':') return set_error("expected `:`", pos_);
          ++pos_;
          skip_space();
        }
        if (!skip_value()) return false;
        skip_space();
        if (at_end()) return set_error(eof, pos_);
        if (peek() == close) break;
        if (peek() != ',') return set_error(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
        ++pos_;
        skip_space();
        if (at_end()) return set_error("EOF while parsing a value", pos_);
        if (peek() == close) return set_error("trailing comma", pos_);
      }
    }
    ++pos_;
    // The level is given back on success only; after a fault the whole read ends, so the count no
    // longer matters.
    --depth_;
    return true;
  }

  std::string_view text_;
  // Byte index of the next unread byte. It only moves forward, which is what makes the first fault
  // in the text the one reported.
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

// Recursive because read_locale_config, init_app_config and the single-field writers hold it while
// calling write_app_config, which locks again; a plain mutex would deadlock there.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;  // outlives detached threads
  return *mutex;
}

// Follows symbolic links, so a link to nowhere counts as missing. A folder of that name counts as
// present, unlike in is_plain_file.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The settings file of older versions; only ever read. An empty APPDATA
// would make it a path relative to the working folder, so it counts as unset.
std::optional<fs::path> legacy_config_path() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || *appdata == '\0') return std::nullopt;
  return fs::path(appdata) / APP_IDENTIFIER / CONFIG_FILE_NAME;
}

// A folder that already exists is no error.
Status create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

// The name of the n-th copy kept in one second: the stamp, then "-n" from
// the second on.
std::string damaged_copy_name(const std::string& stamp, long n) {
  return n == 1 ? fmt::format("{}{}", DAMAGED_CONFIG_PREFIX, stamp)
                : fmt::format("{}{}-{}", DAMAGED_CONFIG_PREFIX, stamp, n);
}

// Copies beside the settings file, oldest first: by stamp, then by number.
std::vector<std::pair<std::pair<std::string, long>, fs::path>> damaged_copies(const fs::path& folder) {
  // Names that do not fit the pattern are left out, and so the trimming in keep_damaged_app_config
  // does not touch them. A folder that cannot be opened gives an empty list.
  std::vector<std::pair<std::pair<std::string, long>, fs::path>> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(DAMAGED_CONFIG_PREFIX)) continue;
    std::string_view rest = std::string_view(name).substr(DAMAGED_CONFIG_PREFIX.size());
    if (rest.size() < DAMAGED_STAMP_SIZE) continue;
    const std::string stamp(rest.substr(0, DAMAGED_STAMP_SIZE));
    rest.remove_prefix(DAMAGED_STAMP_SIZE);
    // A bare stamp is the first copy of its second, matching damaged_copy_name.
    long n = 1;
    if (!rest.empty()) {
      if (rest.front() != '-' || rest.size() < 2) continue;
      rest.remove_prefix(1);
      auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      // The number must fill the rest of the name; a suffix such as "-2x" is not one of ours.
      if (err != std::errc() || end != rest.data() + rest.size()) continue;
    }
    copies.push_back({{stamp, n}, entry.path()});
  }
  // The number is compared as a number, so "-10" comes after "-2"; sorted as text it would come
  // before and be removed too early.
  std::sort(copies.begin(), copies.end());
  return copies;
}

// Writes the defaults and answers the default language.
Result<std::string> rewrite_defaults() {
  // Used by read_locale_config with the lock held. A file that is there but does not parse is kept
  // under another name by write_app_config before the defaults replace it.
  if (auto w = write_app_config(default_app_config()); !w) return fail(w.error());
  return std::string(DEFAULT_LANGUAGE);
}

}  // namespace

AppConfig default_app_config() { return AppConfig{}; }

Result<fs::path> app_config_path() {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  return *dir / CONFIG_FILE_NAME;
}

Result<AppConfig> parse_app_config(std::string_view text) {
  // The encoding is checked over the whole text first, and this error carries no position.
  // Positions in later errors count from after the byte-order mark.
  if (!is_valid_utf8(text)) return fail(INVALID_UTF8_TEXT);
  // Editors on some systems mark UTF-8 so; the settings are still JSON.
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  return RecordReader(text).read();
}

std::string serialize_app_config(const AppConfig& config) {
  // Doubled braces are literal ones for fmt. The strings go through the JSON writer, so quotes and
  // backslashes in them come out escaped and read back the same.
  return fmt::format("{{\n  \"{}\": {},\n  \"{}\": {},\n  \"{}\": {}\n}}", kLanguage,
                     to_json_text(Json(config.Language)), kProcessPriority,
                     to_json_text(Json(config.ProcessPriority)), kStartMinimized,
                     config.StartMinimized ? "true" : "false");
}

// For callers that must keep a read and the write after it together. A thread that already holds
// the lock may take it again.
std::unique_lock<std::recursive_mutex> lock_app_config() {
  return std::unique_lock<std::recursive_mutex>(config_mutex());
}

// Takes no lock: the file is replaced whole, so a reader gets the old or the new text. Whoever
// writes back what was read here must hold lock_app_config() across both. A missing file is an
// error and is not created.
Result<AppConfig> read_app_config() {
  auto path = app_config_path();
  if (!path) return fail(path.error());
  if (!metadata_readable(*path)) return fail(CONFIG_MISSING_TEXT);
  auto text = read_file_utf8(*path);
  if (!text) return fail(text.error());
  return parse_app_config(*text);
}

std::optional<fs::path> keep_damaged_app_config(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is left alone, as is anything else that is not
  // a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_file_utf8(path);
  // Needs no copy when the settings parse. A file that cannot be read as text goes on and is kept
  // like a broken one.
  if (text && parse_app_config(*text)) return std::nullopt;

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // Zero-padded and from the largest unit to the smallest, so that sorting the text sorts by time.
  // UTC keeps a change of local time from upsetting that order.
  const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  const fs::path folder = path.parent_path();
  // A second name for the same bytes: nothing is copied, nothing can differ.
  // Where links are not to be had, a whole copy under the same names.
  std::optional<fs::path> kept;
  int err = 0;
  // Needed only where linking fails. A failed read does not stop the attempt, since a link needs
  // no bytes.
  auto bytes = read_file_bytes(path);
  // After the newest copy, even one of the same second.
  long first = 1;
  // Starts above the highest number in use and does not fill gaps: with copies 1 and 3 of this
  // second the next is 4, so the order by number stays the order of age.
  for (const auto& [key, copy] : damaged_copies(folder))
    if (key.first == stamp) first = std::max(first, key.second + 1);
  for (long n = first; n < first + 100 && !kept; ++n) {
    const fs::path copy = folder / damaged_copy_name(stamp, n);
    // The link keeps the old content because write_app_config replaces the file through a
    // temporary one. Writing into the existing file would change the kept copy as well.
    if (::link(path.c_str(), copy.c_str()) == 0) {
      kept = copy;
      break;
    }
    err = errno;
    // The name was taken after the folder was listed, so the next number is tried, up to 100 in
    // all. Other link errors fall through to the copy.
    if (err == EEXIST) continue;
    if (!bytes) break;
    auto file = PartFile::create(copy, st.st_mode & 0777);
    if (!file) {
      err = file.error();
      break;
    }
    if (auto w = write_fd_all(file->fd(), *bytes); !w) {
      err = EIO;
      break;
    }
    err = file->commit_new(copy.filename().native());
    if (err == 0) kept = copy;
    // Only a name that is already taken is worth another round; success and any other error end
    // the loop.
    if (err != EEXIST) break;
  }
  if (!kept) {
    log_warn(LOG_TARGET_APP_CONFIG, "config.json 无法读取为设置，保留原文件失败: {}", os_error_text(err));
    return std::nullopt;
  }
  log_warn(LOG_TARGET_APP_CONFIG, "config.json 无法读取为设置，原文件已保留为: {}", kept->string());
  auto copies = damaged_copies(folder);
  // The list is read again so that it includes the new copy, and the oldest go first. If the limit
  // were 3 with 5 copies, indexes 0 and 1 would be removed. Adding on the left avoids an unsigned
  // underflow when there are fewer copies than the limit. A failed removal is ignored.
  for (std::size_t i = 0; i + DAMAGED_CONFIGS_KEPT < copies.size(); ++i) {
    std::error_code ec;
    fs::remove(copies[i].second, ec);
  }
  return kept;
}

// The lock covers both keeping the old file and replacing it, so no other writer that takes it
// comes between. A copy that could not be kept is logged but does not stop the save.
Status write_app_config(const AppConfig& config) {
  auto path = app_config_path();
  if (!path) return fail(path.error());
  if (auto made = create_folder(path->parent_path()); !made) return made;
  auto lock = lock_app_config();
  // Whatever replaces a file that does not read as settings, the user's
  // values in it stay within reach.
  (void)keep_damaged_app_config(*path);
  // Replaced whole through a temporary file: a reader on another thread
  // never meets a half-written file and mistakes it for a broken one.
  if (auto w = atomic_write_file(*path, serialize_app_config(config)); !w) {
    std::string text = fmt::format("{} ({})", w.error(), path->string());
    log_error(LOG_TARGET_APP_CONFIG, "写入 config.json 失败: {}", text);
    return fail(std::move(text));
  }
  return {};
}

// Reports failures to the log only, so the caller goes on without a settings file if none could be
// made.
void init_app_config() {
  auto dir = resolve_install_dir();
  if (!dir) {
    log_error(LOG_TARGET_APP_CONFIG, "获取配置文件路径失败: {}", dir.error());
    return;
  }
  const fs::path path = *dir / CONFIG_FILE_NAME;
  const fs::path folder = path.parent_path();
  if (auto made = create_folder(folder); !made) {
    log_error(LOG_TARGET_APP_CONFIG, "创建配置目录失败: {} {}", folder.string(), made.error());
    return;
  }

  // Held from the first check to the writing of the defaults; otherwise settings saved by another
  // thread in between could be overwritten.
  auto lock = lock_app_config();
  if (!metadata_readable(path)) {
    if (auto legacy = legacy_config_path(); legacy && is_plain_file(*legacy)) {
      (void)create_folder(folder);
      auto bytes = read_file_bytes(*legacy);
      // The old file is carried over byte for byte without being parsed. If it is broken, that
      // comes to light when the settings are next read.
      Status copied = bytes ? atomic_write_file(path, *bytes) : fail(bytes.error());
      if (copied) {
        log_info(LOG_TARGET_APP_CONFIG, "已从旧配置目录迁移 config.json 至安装目录: {}", path.string());
      } else {
        log_warn(LOG_TARGET_APP_CONFIG, "迁移旧 config.json 失败 ({}): {}", legacy->string(), copied.error());
      }
    }
  }

  // Looks at the file again and so covers both one that was there and one just migrated. After a
  // failed migration it is still missing, and the defaults are written.
  if (metadata_readable(path)) {
    log_debug(LOG_TARGET_APP_CONFIG, "配置文件已存在: {}", path.string());
    return;
  }
  log_info(LOG_TARGET_APP_CONFIG, "生产环境：配置文件不存在，创建默认配置: {}", path.string());
  const AppConfig config = default_app_config();
  if (auto w = write_app_config(config); !w) {
    log_error(LOG_TARGET_APP_CONFIG, "创建默认配置文件失败: {}", w.error());
    return;
  }
  log_info(LOG_TARGET_APP_CONFIG, "默认配置文件已创建: Language={}, ProcessPriority={}, StartMinimized={}",
           config.Language, config.ProcessPriority, config.StartMinimized);
}

// More than a read: a missing, unreadable or invalid file is replaced by the defaults, and the
// default language is the answer. An error comes back only when the path cannot be found or a
// repair cannot be written.
Result<std::string> read_locale_config() {
  auto path = app_config_path();
  if (!path) return fail(path.error());
  auto lock = lock_app_config();
  if (!metadata_readable(*path)) {
    log_warn(LOG_TARGET_APP_CONFIG, "config.json 不存在，已创建默认 Language={}, ProcessPriority=high",
             DEFAULT_LANGUAGE);
    return rewrite_defaults();
  }
  auto text = read_file_utf8(*path);
  if (!text) {
    log_warn(LOG_TARGET_APP_CONFIG, "读取 config.json 失败 ({}), 已重建默认配置", text.error());
    return rewrite_defaults();
  }
  auto config = parse_app_config(*text);
  if (!config) {
    log_warn(LOG_TARGET_APP_CONFIG, "config.json 内容无效 ({}), 已重建默认配置", config.error());
    return rewrite_defaults();
  }
  // Only the blank language is replaced here; the priority and the minimized flag of a file that
  // parses are kept.
  if (is_blank(config->Language)) {
    config->Language = DEFAULT_LANGUAGE;
    if (auto w = write_app_config(*config); !w) return fail(w.error());
    return std::string(DEFAULT_LANGUAGE);
  }
  return std::move(config->Language);
}

Status write_locale_config(const std::string& language) {
  // Locked before the read: two threads setting different fields would otherwise both start from
  // the old record, and the later write would undo the earlier one.
  auto lock = lock_app_config();
  // Any read failure starts from the defaults, so the other two fields are then reset as well;
  // write_app_config first keeps a file that does not parse.
  AppConfig config = read_app_config().value_or(default_app_config());
  config.Language = language;
  return write_app_config(config);
}

Result<bool> read_start_minimized() {
  auto config = read_app_config();
  // Any failure to read counts as false, so the caller gets a value and not an error in every
  // case.
  return config && config->StartMinimized;
}

Status write_start_minimized(bool enabled) {
  // The same locked read, change and write as in write_locale_config, so the language and priority
  // on disk survive the switch.
  auto lock = lock_app_config();
  AppConfig config = read_app_config().value_or(default_app_config());
  config.StartMinimized = enabled;
  if (auto w = write_app_config(config); !w) return w;
  log_info(LOG_TARGET_APP_CONFIG, "启动时隐藏窗口已写入 config.json: {}", enabled);
  return {};
}

}  // namespace zl
