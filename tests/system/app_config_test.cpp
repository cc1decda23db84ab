/*
 * Exercises the settings module from its raw JSON text up to several threads changing config.json
 * at once. The fixture makes a temporary install folder, points the module at it through the
 * install-dir override and clears APPDATA, so a legacy file exists just where a test puts one.
 * File tests place bytes in config.json, call the module, then compare what is left on disk with
 * the log lines caught by LogCapture. The parse and serialize tests work on strings alone. The
 * override and the environment belong to the whole process, so TearDown has to put them back.
 */
#include "system/app_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/logger.h"
#include "system/install_paths.h"
#include "system/process_priority.h"

namespace zl {

// Lets GoogleTest print a config by its fields when a comparison fails. It has to stand in zl
// itself: the lookup goes by the namespace of AppConfig and would not see a function in the
// unnamed namespace below.
void PrintTo(const AppConfig& c, std::ostream* os) {
  *os << "{" << c.Language << "|" << c.ProcessPriority << "|" << (c.StartMinimized ? "true" : "false") << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact 83 bytes of a default file: two-space indent, LF line ends and no line end after the
// closing brace. Tests compare whole files with it, so a change in layout fails as surely as a
// change in value.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"Language\": \"zh-Hans\",\n"
    "  \"ProcessPriority\": \"high\",\n"
    "  \"StartMinimized\": false\n"
    "}";

// Lines of the settings module, by level.
class LogCapture {
 public:
  // The registered callback holds this object's address, so a capture must stay where it was built
  // until the destructor has removed the callback.
  LogCapture() {
    id_ = add_log_output([this](LogLevel level, std::string_view line) {
      // A line counts when it carries the module's target and its own level, as in
      // "[target][level] message". Whatever precedes the tag is dropped, so expected texts need no
      // time or other prefix.
      const std::string tag = fmt::format("[{}][{}] ", LOG_TARGET_APP_CONFIG, log_level_word(level));
      const auto at = line.find(tag);
      if (at == std::string_view::npos) return;
      // Lines can arrive from several threads at once in the concurrency test, so the list is
      // guarded both here and where it is read.
      std::lock_guard<std::mutex> lock(mutex_);
      // The view is copied into a string because the line is not promised to outlive the callback.
      lines_.emplace_back(level, std::string(line.substr(at + tag.size())));
    });
  }
  ~LogCapture() { remove_log_output(id_); }

  // Returns a copy in order of arrival, so the caller can look at it, or take entries off, without
  // holding the lock.
  std::vector<std::string> at(LogLevel level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, message] : lines_) {
      if (l == level) out.push_back(message);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Each test gets a new fixture object and with it a new folder and an empty log, so no test
// depends on files left by another.
class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zl_settings_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    install_ = root_ / "install";
    fs::create_directories(install_);
    // From here on the module takes install_ as its install folder. A test that assigns install_
    // again must repeat this call, or config_path() and the module would name different files.
    set_install_dir_override(install_);
    // The value is kept for TearDown before the variable is removed. With APPDATA still set, a
    // first start could copy a real legacy file instead of writing the defaults.
    if (const char* appdata = std::getenv("APPDATA")) saved_appdata_ = appdata;
    ::unsetenv("APPDATA");
  }
  void TearDown() override {
    set_install_dir_override(std::nullopt);
    // A variable that was absent before is removed again rather than set to an empty string, which
    // is a different state.
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
    // With an error code remove_all reports a failed cleanup instead of throwing, so leftovers in
    // the temporary folder do not fail a test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path config_path() const { return install_ / "config.json"; }
  // A read failure becomes part of the returned text, so an EXPECT_EQ on the bytes prints the
  // reason and the test can go on.
  std::string config_bytes() const {
    auto bytes = read_file_bytes(config_path());
    return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
  }
  // A failed ASSERT leaves just this helper, not the calling test. The test is still marked as
  // failed but runs on with whatever file was there before.
  void put_config(std::string_view bytes) const { ASSERT_TRUE(atomic_write_file(config_path(), bytes)); }
  // Temporaries of whole-file writes left in the install folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    // part_file_writer decides from the name alone whether an entry is the temporary of a
    // whole-file write, so the test does not repeat the naming rule.
    for (const auto& e : fs::directory_iterator(install_))
      if (part_file_writer(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
  }
  // The kept copies of damaged files, oldest first.
  std::vector<fs::path> damaged_copies() const {
    // The sort key is the 15-character stamp and then a number. Keeping the number as an int puts
    // copy 10 of one stamp after copy 9, which sorting by name would not do.
    std::vector<std::pair<std::pair<std::string, int>, fs::path>> found;
    for (const auto& e : fs::directory_iterator(install_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(DAMAGED_CONFIG_PREFIX)) continue;
      const std::string rest = name.substr(DAMAGED_CONFIG_PREFIX.size());
      const std::string stamp = rest.substr(0, 15);
      // After the stamp come one separator and a number, or nothing. A rest of 15 characters
      // therefore counts as number 1, and a rest of 17 ending in "2" as number 2.
      found.push_back({{stamp, rest.size() > 16 ? std::stoi(rest.substr(16)) : 1}, e.path()});
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& [key, path] : found) out.push_back(path);
    return out;
  }

  fs::path root_;
  fs::path install_;
  std::optional<std::string> saved_appdata_;
  // Built with the fixture, before SetUp, and destroyed after TearDown, so it hears everything the
  // module logs during the test.
  LogCapture logs_;
};

TEST_F(AppConfigTest, FirstStartWritesTheDefaultFileOnce) {
  // The install folder itself is created when missing.
  install_ = root_ / "not" / "yet";
  // Repeated because install_ now names a folder two levels deep that does not exist yet.
  set_install_dir_override(install_);
  init_app_config();

  EXPECT_EQ(config_bytes(), kDefaultFile);
  // Pins the length apart from the literal: 2 + 25 + 29 + 26 + 1 bytes for its five lines.
  EXPECT_EQ(config_bytes().size(), 83u);
  const std::string path = config_path().string();
  EXPECT_THAT(
      logs_.at(LogLevel::Info),
      ElementsAre("生产环境：配置文件不存在，创建默认配置: " + path,
                  "默认配置文件已创建: Language=zh-Hans, ProcessPriority=high, StartMinimized=false"));
  auto config = read_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, default_app_config());

  // A later start leaves an existing file alone, even a broken one.
  put_config("broken");
  // Drops the lines of the first start, so the empty list below speaks for the second start alone.
  logs_.clear();
  init_app_config();
  EXPECT_EQ(config_bytes(), "broken");
  EXPECT_THAT(logs_.at(LogLevel::Info), IsEmpty());
}

TEST_F(AppConfigTest, LegacyFileIsCopiedOnceAndLeftInPlace) {
  const fs::path appdata = root_ / "roaming";
  // The legacy place is this path below APPDATA, which the test sets to a folder of its own.
  const fs::path legacy = appdata / "io.zephyrline" / "config.json";
  fs::create_directories(legacy.parent_path());
  // Copied as it stands, not validated.
  const std::string legacy_bytes = "{\"Language\":\"en\", \"Extra\": [1]}\r\n\xff";
  ASSERT_TRUE(atomic_write_file(legacy, legacy_bytes));
  ::setenv("APPDATA", appdata.c_str(), 1);

  init_app_config();
  // The CRLF and the lone \xff byte must survive, which shows that the text is neither parsed nor
  // converted on its way.
  EXPECT_EQ(config_bytes(), legacy_bytes);
  EXPECT_EQ(*read_file_bytes(legacy), legacy_bytes);
  EXPECT_THAT(logs_.at(LogLevel::Info),
              ElementsAre("已从旧配置目录迁移 config.json 至安装目录: " + config_path().string()));

  // The legacy file now differs from the copy. Had the second start copied again, config.json
  // would hold "fr", so the comparison below shows that an existing config.json wins.
  ASSERT_TRUE(atomic_write_file(legacy, "{\"Language\":\"fr\"}"));
  logs_.clear();
  init_app_config();
  EXPECT_EQ(config_bytes(), legacy_bytes);
  EXPECT_THAT(logs_.at(LogLevel::Info), IsEmpty());
}

TEST_F(AppConfigTest, LegacyFolderInsteadOfFileIsIgnored) {
  const fs::path appdata = root_ / "roaming";
  // The last path component becomes a folder too, so a bare check for existence would take it for
  // a legacy file. The start has to fall through to the defaults.
  fs::create_directories(appdata / "io.zephyrline" / "config.json");
  ::setenv("APPDATA", appdata.c_str(), 1);
  init_app_config();
  EXPECT_EQ(config_bytes(), kDefaultFile);
}

struct ReadCase {
  std::string text;
  std::string expected;  // "Language|ProcessPriority|StartMinimized" or the error text
};

// Folds success and failure into one string, so a single table column can hold either. A parsed
// {"Language":"en"} gives "en|high|false", the last two parts being defaults.
std::string describe(const Result<AppConfig>& r) {
  if (!r) return r.error();
  return fmt::format("{}|{}|{}", r->Language, r->ProcessPriority, r->StartMinimized);
}

// Language is the one required field; the other two fall back to "high" and false. The array form
// fills the fields by position, and its missing tail takes the defaults in the same way. Error
// texts are compared in full, so wording and position are both part of the contract.
TEST(AppConfigReadForm, AcceptsAndRejectsWithPositions) {
  const std::string dup = "{\n  \"Language\": \"a\",\n  \"Language\": \"b\"\n}";
  // Lines and columns count from 1. A missing field is reported at the closing brace, a wrong type
  // at the start of the value, and a syntax fault near the character that breaks the rule. Text
  // that ends early is reported one past its last character: 16 characters give column 17, while
  // empty text gives column 0. In the nesting row the brackets start in column 6, so column 133
  // holds the 128th of them. Invalid UTF-8 has no position.
  const ReadCase cases[] = {
      {std::string(kDefaultFile), "zh-Hans|high|false"},
      {R"({"Language":"en"})", "en|high|false"},
      {" \t\r\n{\"StartMinimized\":true,\"ProcessPriority\":\"normal\",\"Language\":\"en\"} \r\n",
       "en|normal|true"},
      // Unknown members of any kind are skipped, repeated or not; the lower-case
      // name is just another unknown member.
      {R"({"x":[1,{"y":null,"y":2.5e3}],"language":"fr","Language":"en","x":"\u00e9"})", "en|high|false"},
      {R"({"Langu\u0061ge":"\ud83d\ude00 \"q\" \\ \/ \n"})", "\xF0\x9F\x98\x80 \"q\" \\ / \n|high|false"},
      {R"(["en"])", "en|high|false"},
      {R"([ "en" , "above_normal" , true ])", "en|above_normal|true"},
      // Faults found by the record rules.
      {"{}", "missing field `Language` at line 1 column 2"},
      {R"({"language":"en"})", "missing field `Language` at line 1 column 17"},
      {"{\n  \"ProcessPriority\": \"high\"\n}", "missing field `Language` at line 3 column 1"},
      {dup, "duplicate field `Language` at line 3 column 13"},
      {R"({"StartMinimized":false,"Language":"en","StartMinimized":true})",
       "duplicate field `StartMinimized` at line 1 column 57"},
      {"[]", "invalid length 0, expected struct AppConfig at line 1 column 2"},
      {R"(["en","high",true,1])", "trailing characters at line 1 column 19"},
      {R"({"Language":"en","StartMinimized":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 35"},
      {R"({"Language":"en","StartMinimized":null})",
       "invalid type: null, expected a boolean at line 1 column 35"},
      {R"({"Language":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"Language":["en"]})", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"(["en",-2.5])", "invalid type: floating point `-2.5`, expected a string at line 1 column 7"},
      {R"("en")", "invalid type: string \"en\", expected struct AppConfig at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct AppConfig at line 1 column 1"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      // A leading byte-order mark marks UTF-8 JSON; anywhere else it is not JSON.
      {"\xEF\xBB\xBF{\"Language\":\"en\"}", "en|high|false"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
      {" \xEF\xBB\xBF{\"Language\":\"en\"}", "expected value at line 1 column 2"},
      {"\f{\"Language\":\"en\"}", "expected value at line 1 column 1"},
      {"{\"Language\":\"en\"}\n x", "trailing characters at line 2 column 2"},
      {"{\"Language\":\"en\"}{}", "trailing characters at line 1 column 18"},
      {R"({"Language":"en",})", "trailing comma at line 1 column 18"},
      {R"({"x":[1,],"Language":"en"})", "trailing comma at line 1 column 9"},
      {R"({"x":01,"Language":"en"})", "invalid number at line 1 column 7"},
      {R"({"x":tru,"Language":"en"})", "expected ident at line 1 column 9"},
      {R"({"Language" "en"})", "expected `:` at line 1 column 13"},
      {R"({"Language":"en" "x":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({Language:"en"})", "key must be a string at line 1 column 2"},
      {R"({"Language":"e\qn"})", "invalid escape at line 1 column 16"},
      {R"({"Language":"\udc00"})", "invalid unicode code point at line 1 column 14"},
      {"{\"Language\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"Language\":\"en\"", "EOF while parsing an object at line 1 column 17"},
      {"{\"Language\":\"en", "EOF while parsing a string at line 1 column 16"},
      {"[\"en\",", "EOF while parsing a value at line 1 column 7"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"Language\":\"en\"}",
       "recursion limit exceeded at line 1 column 133"},
      {"{\"Language\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The input is added to the message because many rows differ by a single character.
    EXPECT_EQ(describe(parse_app_config(c.text)), c.expected) << c.text;
  }
}

TEST(AppConfigWriteForm, EscapesByJsonRulesAndReadsBack) {
  EXPECT_EQ(serialize_app_config(default_app_config()), kDefaultFile);

  // Mixes what must be escaped (quote, backslash, control characters below 0x20) with what must
  // stay as it is (Chinese text, 0x7f and the slash). The padded, mixed-case priority shows that
  // writing does not normalise values.
  const AppConfig odd{"中文 \"q\" \\ \n\t\x01\x7f/", " Above-Normal ", true};
  EXPECT_EQ(serialize_app_config(odd),
            "{\n"
            "  \"Language\": \"中文 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f/\",\n"
            "  \"ProcessPriority\": \" Above-Normal \",\n"
            "  \"StartMinimized\": true\n"
            "}");
  // Equality after the round trip shows that the parser undoes the escapes and accepts the raw
  // 0x7f byte.
  auto back = parse_app_config(serialize_app_config(odd));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, odd);
}

// One starting file and what read_locale_config must leave behind: its answer, the bytes on disk
// and the warnings.
struct RepairCase {
  std::optional<std::string> file;  // nothing: no file
  std::string answer;
  std::string file_after;
  // Leaves out the closing warning about the kept original, since that one ends in a name that
  // changes from run to run.
  std::vector<std::string> warnings;
};

TEST_F(AppConfigTest, ReadLocaleConfigRepairsWhatItCannotRead) {
  // Valid, but with a padded language and an unknown member. A needless rewrite would drop the
  // member, so equal bytes prove that the file was not touched.
  const std::string kept = "{\"Language\":\" en \",\"ProcessPriority\":\"normal\",\"Unknown\":1}";
  // Three outcomes are covered: a missing or unreadable file is rebuilt from defaults with a
  // warning, a blank language is replaced without one, and any other language is returned
  // untrimmed. U+3000, the ideographic space, counts as blank. In the row without Language the
  // closing brace is character 50, hence column 50.
  const RepairCase cases[] = {
      {std::nullopt,
       "zh-Hans",
       std::string(kDefaultFile),
       {"config.json 不存在，已创建默认 Language=zh-Hans, ProcessPriority=high"}},
      {"{\"Language\":\"\xff\"}",
       "zh-Hans",
       std::string(kDefaultFile),
       {"读取 config.json 失败 (stream did not contain valid UTF-8), 已重建默认配置"}},
      // The other two values are lost with the invalid file.
      {R"({"ProcessPriority":"normal","StartMinimized":true})",
       "zh-Hans",
       std::string(kDefaultFile),
       {"config.json 内容无效 (missing field `Language` at line 1 column 50), 已重建默认配置"}},
      {"{\"Language\":\"en\",\"StartMinimized\":\"true\"}",
       "zh-Hans",
       std::string(kDefaultFile),
       {"config.json 内容无效 (invalid type: string \"true\", expected a boolean at line 1 column 35), "
        "已重建默认配置"}},
      // A blank language is repaired silently, keeping the other fields.
      {"{\"Language\":\" \\u3000 \",\"ProcessPriority\":\"normal\",\"StartMinimized\":true}",
       "zh-Hans",
       "{\n  \"Language\": \"zh-Hans\",\n  \"ProcessPriority\": \"normal\",\n  \"StartMinimized\": true\n}",
       {}},
      {R"({"Language":""})", "zh-Hans", std::string(kDefaultFile), {}},
      // Anything else is answered as stored and the file is left alone.
      {kept, " en ", kept, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // Every row starts without a file, or the first step of the no-file case would find one.
    // Removing a missing file is not an error.
    fs::remove(config_path());
    if (c.file) put_config(*c.file);
    logs_.clear();
    auto answer = read_locale_config();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(config_bytes(), c.file_after);
    // The file that could not be read is kept, and that is said last.
    auto warnings = logs_.at(LogLevel::Warn);
    // A copy is kept just where a file existed and could not be used. The missing file has nothing
    // to keep, and the blank-language rows expect no warning.
    if (c.file && !c.warnings.empty()) {
      ASSERT_FALSE(warnings.empty());
      EXPECT_THAT(warnings.back(), ::testing::StartsWith("config.json 无法读取为设置，原文件已保留为: " +
                                                         (install_ / "config.json.damaged-").string()));
      // Taken off so that the rest can be compared exactly with the table.
      warnings.pop_back();
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A settings file that does not read as settings is kept beside the new one,
// byte for byte, whichever change replaces it; the newest few copies stay.
TEST_F(AppConfigTest, DamagedFileIsKeptBesideItsReplacement) {
  const std::string kDefault(kDefaultFile);
  // The damaged file held nothing usable, so the result is the defaults with the one written field
  // changed.
  const std::string written_language =
      "{\n  \"Language\": \"fr\",\n  \"ProcessPriority\": \"high\",\n"
      "  \"StartMinimized\": false\n}";
  const std::string written_minimized =
      "{\n  \"Language\": \"zh-Hans\",\n  \"ProcessPriority\": \"high\",\n"
      "  \"StartMinimized\": true\n}";
  // Each row pairs one kind of damage with one call that replaces the file, so reading the
  // language and the three writers are all seen to keep a copy. The binary row states its length
  // because it begins with a NUL, which would otherwise end the string at once.
  const struct {
    const char* what;
    std::string damaged;
    std::function<bool()> change;
    std::string after;
  } cases[] = {
      {"truncated", "{\n  \"Language\": \"en\",\n  \"ProcessPri", [] { return bool(read_locale_config()); },
       kDefault},
      {"not JSON", "Language=en\nStartMinimized=true\n", [] { return bool(write_locale_config("fr")); },
       written_language},
      {"not UTF-8", "{\"Language\":\"\xff\xfe\"}", [] { return bool(write_start_minimized(true)); },
       written_minimized},
      {"binary", std::string("\0\x01\x02PK\x03\x04", 8), [] { return bool(read_locale_config()); }, kDefault},
      {"a duplicate", R"({"Language":"en","Language":"de"})",
       [] { return bool(set_process_priority("high")); }, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share one folder on purpose: the copies pile up, and the limit is tested as they do.
    put_config(c.damaged);
    ASSERT_TRUE(c.change());
    EXPECT_EQ(config_bytes(), c.after);
    auto copies = damaged_copies();
    ASSERT_FALSE(copies.empty());
    // The list is sorted oldest first, so the copy just made is the last one, even when several
    // were made within one stamp.
    EXPECT_EQ(*read_file_bytes(copies.back()), c.damaged);
    EXPECT_LE(copies.size(), DAMAGED_CONFIGS_KEPT);
  }
  // Five damaged files, three copies: the newest.
  auto copies = damaged_copies();
  // Must be fatal, as the lines below index up to copies[2].
  ASSERT_EQ(copies.size(), DAMAGED_CONFIGS_KEPT);
  // Rows 0 and 1 have been dropped, so the oldest copy left is that of row 2 and the newest that
  // of row 4.
  EXPECT_EQ(*read_file_bytes(copies[0]), cases[2].damaged);
  EXPECT_EQ(*read_file_bytes(copies[2]), cases[4].damaged);

  // Files that read as settings, a BOM before them included, are not copies' material.
  for (const std::string& good : {std::string("\xEF\xBB\xBF{\"Language\":\"en\"}"), kDefault}) {
    put_config(good);
    EXPECT_EQ(*read_locale_config(), good == kDefault ? "zh-Hans" : "en");
    // Forces a rewrite over a readable file, the very moment at which a damaged one would have
    // been copied.
    ASSERT_TRUE(write_start_minimized(false));
  }
  // Compares paths, so both an added copy and a pruned one would show.
  EXPECT_EQ(damaged_copies(), copies);
}

TEST_F(AppConfigTest, WritersChangeOneFieldAndStartFromDefaultsWhenUnreadable) {
  // The values differ from the defaults where they can, so a writer that started from defaults
  // would be noticed.
  put_config(R"({"Language":"en","ProcessPriority":"normal","StartMinimized":false,"Extra":1})");
  ASSERT_TRUE(write_start_minimized(true));
  // The unknown member is dropped by the rewrite.
  EXPECT_EQ(config_bytes(),
            "{\n  \"Language\": \"en\",\n  \"ProcessPriority\": \"normal\",\n  \"StartMinimized\": true\n}");
  EXPECT_THAT(logs_.at(LogLevel::Info), ElementsAre("启动时隐藏窗口已写入 config.json: true"));
  EXPECT_EQ(read_start_minimized(), true);

  // Stored exactly as given, even empty; the next read repairs it.
  ASSERT_TRUE(write_locale_config(""));
  EXPECT_EQ(read_app_config()->Language, "");
  EXPECT_EQ(*read_locale_config(), "zh-Hans");
  // Only the language was repaired; "normal" and true come from the earlier file. The extra
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(*read_app_config(), (AppConfig{"zh-Hans", "normal", true}));

  // A quoted boolean makes the file invalid: read as false, left unchanged.
  const std::string quoted = R"({"Language":"en","StartMinimized":"true"})";
  put_config(quoted);
  // Unlike read_locale_config, this read does not repair: it answers with the default and leaves
  // the bytes alone.
  EXPECT_EQ(read_start_minimized(), false);
  EXPECT_EQ(config_bytes(), quoted);
  ASSERT_TRUE(write_locale_config(" en "));
  // The unreadable file gives the writer nothing to keep, so the other two fields are back at
  // "high" and false.
  EXPECT_EQ(*read_app_config(), (AppConfig{" en ", "high", false}));

  fs::remove(config_path());
  EXPECT_EQ(read_start_minimized(), false);
  // Asking for the flag must not create a file; the write after it does, starting from the
  // defaults.
  EXPECT_FALSE(fs::exists(config_path()));
  ASSERT_TRUE(write_start_minimized(true));
  EXPECT_EQ(*read_app_config(), (AppConfig{"zh-Hans", "high", true}));
}

TEST_F(AppConfigTest, FailedWriteNamesErrorAndPathAndIsLogged) {
  // Root writes through permission bits, so the target is made a folder:
  // the rename over it fails for anyone.
  fs::create_directories(config_path() / "inside");
  // The system's error text comes first and the target path follows in parentheses.
  const std::string expected = "Is a directory (os error 21) (" + config_path().string() + ")";

  auto written = write_locale_config("en");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), expected);
  EXPECT_THAT(logs_.at(LogLevel::Error), ElementsAre("写入 config.json 失败: " + expected));
  // The temporary of the failed write must be removed, or each failure would leave one more file
  // in the install folder.
  EXPECT_THAT(temporaries(), IsEmpty());

  EXPECT_EQ(read_start_minimized(), false);
  auto minimized = write_start_minimized(true);
  ASSERT_FALSE(minimized);
  EXPECT_EQ(minimized.error(), expected);

  logs_.clear();
  // Two steps fail here: reading the folder, logged as a warning without the path, and writing the
  // defaults over it, which is the error returned to the caller.
  auto answer = read_locale_config();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), expected);
  EXPECT_THAT(logs_.at(LogLevel::Warn),
              ElementsAre("读取 config.json 失败 (Is a directory (os error 21)), 已重建默认配置"));
  EXPECT_THAT(logs_.at(LogLevel::Error), ElementsAre("写入 config.json 失败: " + expected));
  EXPECT_THAT(logs_.at(LogLevel::Info), IsEmpty());

  logs_.clear();
  init_app_config();  // the folder counts as an existing file
  EXPECT_THAT(logs_.at(LogLevel::Error), IsEmpty());
}

// Writers on several threads each change their own field while readers
// watch: no reader ever meets a broken file, and no writer's last value is
// lost to another writer's stale copy.
TEST_F(AppConfigTest, ConcurrentReadChangeWriteCyclesKeepEveryField) {
  // Stands in for the operating system's priority calls, so the test does not change its own
  // process. The value is atomic because the priority writer and both readers can reach it at the
  // same time.
  class Recorder : public PriorityBackend {
   public:
    int set_priority_class(std::uint32_t c) override {
      current_ = c;
      return 0;
    }
    std::uint32_t get_priority_class() override { return current_; }

   private:
    std::atomic<std::uint32_t> current_{NORMAL_PRIORITY_CLASS};
  };
  set_priority_backend(std::make_shared<Recorder>());
  // Creates the file before any thread runs. Without it a reader could meet a missing file, count
  // a bad read and log the warning that the end of the test forbids.
  init_app_config();

  constexpr int kRounds = 150;
  std::atomic<bool> writers_done{false};
  // Threads just count failures; the checks run on the main thread after the joins.
  std::atomic<int> bad_reads{0};
  std::atomic<int> writer_failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The last round writes a value that no earlier round used, so an older value put back by
      // another writer would be visible.
      if (!write_locale_config(i + 1 == kRounds ? "final-lang" : fmt::format("lang-{}", i)))
        ++writer_failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The last round is i = 149, which is odd, so the final value is true.
      if (!write_start_minimized(i % 2 == 1)) ++writer_failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Alternates "high" and "normal", then ends on "above_normal", which appears nowhere else in
      // the run.
      const char* key = i + 1 == kRounds ? "above_normal" : (i % 2 ? "normal" : "high");
      if (!set_process_priority(key)) ++writer_failures;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!writers_done) {
        if (!read_app_config()) ++bad_reads;
        // Repairs would destroy the file if they ever saw it half-written.
        if (!read_locale_config()) ++bad_reads;
        apply_configured_priority();
      }
    });
  }
  // The order matters: writers end by themselves, but readers loop until the flag is set, so
  // joining them before setting it would never return.
  for (auto& t : threads) t.join();
  writers_done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(writer_failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto config = read_app_config();
  ASSERT_TRUE(config) << config.error();
  // Each writer's last value must be present. One cycle working from a stale copy would bring back
  // an older value of another field.
  EXPECT_EQ(*config, (AppConfig{"final-lang", "above_normal", true}));
  // A repair would have logged a warning, so an empty list shows that no reader took the file for
  // damaged or missing.
  EXPECT_THAT(logs_.at(LogLevel::Warn), IsEmpty());
  EXPECT_THAT(temporaries(), IsEmpty());
  // Takes the Recorder out again, because the backend is process-wide and would otherwise serve
  // later tests.
  set_priority_backend(nullptr);
}

}  // namespace
}  // namespace zl
