/*
 * Exports the in-memory log to an encrypted ZIP and checks the result with two command line
 * readers and byte by byte against the ZIP headers. The tests push lines into the log buffer, name
 * the destination through remember_save_choice and then call export_app_logs_zip, which refuses a
 * path not named that way. The buffer belongs to the whole process, so the fixture empties it
 * before and after each test. bsdtar and 7zz have to be on the search path.
 */
#include <cstdint>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/save_choices.h"
#include "common/spawn.h"
#include "system/log.h"
#include "system_test_support.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// Reads a little-endian value without a bounds check, so at + 1 must lie inside b. The casts keep
// bytes from 0x80 up from turning negative and filling the upper bits.
std::uint16_t u16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Low half first: 50 4b 03 04 gives 0x4b50 and 0x0403, so 0x04034b50. Widening before the shift
// keeps the high half out of the sign bit of an int.
std::uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | (std::uint32_t{u16(b, at + 2)} << 16);
}

// A run that fails is recorded as a test failure and the caller goes on with an empty result,
// since ASSERT cannot be used in a function that returns a value.
SpawnOutput run_tool(std::string program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = std::move(program);
  o.search_path = true;
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(60);
  auto out = run_process(o);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : SpawnOutput{};
}

SpawnOutput bsdtar(std::vector<std::string> args) { return run_tool("bsdtar", std::move(args)); }

class LogExportTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_log_buffer_for_test(); }
  void TearDown() override { reset_log_buffer_for_test(); }
  TempDir dir_;
};

TEST_F(LogExportTest, ArchiveHoldsTheLogAsOneAesEntryFrom1980) {
  push_log_line("[2025-03-07][09:05:03][lumoracontrolhmi_lib::app_config][INFO] 配置已读取");
  push_log_line("  second line with blanks  ");
  push_log_line("last");
  const std::string expected = collect_log_text();
  const fs::path dest = dir_.path() / "logs.zip";
  remember_save_choice(dest.string());

  // The blanks around the path are trimmed before it is compared with the remembered choice.
  ASSERT_TRUE(export_app_logs_zip("  " + dest.string() + " \t"));
  ASSERT_TRUE(fs::exists(dest));

  // The usual readers open it with the password, and only with it.
  const struct {
    std::string program;
    std::vector<std::string> right, wrong;
  } readers[] = {
      {"bsdtar",
       {"--passphrase", ZL_LOG_EXPORT_PASSWORD, "-xOf", dest.string()},
       {"--passphrase", "wrong", "-xOf", dest.string()}},
      {"7zz",
       {"x", "-so", std::string("-p") + ZL_LOG_EXPORT_PASSWORD, dest.string()},
       {"x", "-so", "-pwrong", dest.string()}},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.program);
    auto content = run_tool(r.program, r.right);
    EXPECT_EQ(content.exit_code, 0) << content.stderr_data;
    EXPECT_EQ(content.stdout_data, expected);
    EXPECT_NE(run_tool(r.program, r.wrong).exit_code, 0);
  }
  auto listing = bsdtar({"-tvf", dest.string()});
  EXPECT_THAT(listing.stdout_data, HasSubstr("1980 ZEPHYRLINE.log"));

  // The local header: WinZip AES (method 99), DOS date 0x0021 time 0, and
  // the AES extra field: vendor version AE-2, 256-bit key, deflate inside.
  const std::string zip = read_file(dest);
  ASSERT_GT(zip.size(), 30u);
  ASSERT_EQ(u32(zip, 0), 0x04034b50u);
  EXPECT_EQ(u16(zip, 6) & 1, 1);  // encrypted
  EXPECT_EQ(u16(zip, 8), 99);
  EXPECT_EQ(u16(zip, 10), 0x0000);
  // 0x0021 holds year 0 counted from 1980, month 1 and day 1, which gives the year in the listing
  // above.
  EXPECT_EQ(u16(zip, 12), 0x0021);
  EXPECT_EQ(u32(zip, 14), 0u);  // AE-2: no CRC of the plain text
  const size_t name_len = u16(zip, 26);
  const size_t extra_len = u16(zip, 28);
  EXPECT_EQ(zip.substr(30, name_len), LOG_EXPORT_ENTRY_NAME);
  bool found_aes = false;
  // Each record has a 2-byte id, a 2-byte size and then its data, so the 7 data bytes of the AES
  // record move at on by 11.
  for (size_t at = 30 + name_len; at + 4 <= 30 + name_len + extra_len;) {
    const std::uint16_t id = u16(zip, at), size = u16(zip, at + 2);
    if (id == 0x9901) {
      found_aes = true;
      EXPECT_EQ(u16(zip, at + 4), 2);  // AE-2
      EXPECT_EQ(zip.substr(at + 6, 2), "AE");
      EXPECT_EQ(static_cast<unsigned char>(zip[at + 8]), 3);  // AES-256
      EXPECT_EQ(u16(zip, at + 9), 8);                         // deflate
    }
    at += 4 + size;
  }
  EXPECT_TRUE(found_aes);
  // One entry in the end-of-central-directory record.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  EXPECT_EQ(u16(zip, eocd + 10), 1);
  const size_t central = u32(zip, eocd + 16);
  ASSERT_EQ(u32(zip, central), 0x02014b50u);
  EXPECT_EQ(u32(zip, central + 16), 0u);
}

TEST_F(LogExportTest, ReplacesAFileAndSaltsEachArchive) {
  push_log_line("one");
  const fs::path dest = dir_.path() / "out.zip";
  remember_save_choice(dest.string());
  write_file(dest, std::string(100000, 'x'));
  ASSERT_TRUE(export_app_logs_zip(dest.string()));
  const std::string first = read_file(dest);
  ASSERT_TRUE(export_app_logs_zip(dest.string()));
  const std::string second = read_file(dest);
  // The old 100000 bytes are gone, so the file was replaced and not just overwritten at its start.
  EXPECT_LT(first.size(), 1000u);
  EXPECT_NE(first, second);
  EXPECT_EQ(bsdtar({"--passphrase", ZL_LOG_EXPORT_PASSWORD, "-xOf", dest.string()}).stdout_data, "one");
  // Nothing of the temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(LogExportTest, RejectionsLeaveNoFile) {
  const fs::path dest = dir_.path() / "x.zip";
  remember_save_choice(dest.string());
  // The path is checked before the log.
  EXPECT_EQ(export_app_logs_zip("   ").error(), "未指定导出路径");
  EXPECT_EQ(export_app_logs_zip(dest.string()).error(), NO_LOGS_TO_EXPORT);
  push_log_line("   ");
  push_log_line("\t");
  EXPECT_EQ(export_app_logs_zip(dest.string()).error(), NO_LOGS_TO_EXPORT);
  push_log_line("real");
  poison_log_buffer_for_test();
  EXPECT_EQ(export_app_logs_zip(dest.string()).error(), NO_LOGS_TO_EXPORT);
  EXPECT_FALSE(fs::exists(dest));

  // Makes the poisoned buffer usable again, so the errors below come from the destination and not
  // from an empty log.
  reset_log_buffer_for_test();
  push_log_line("real");
  // Only a path the save dialog answered is written, never another.
  const fs::path profile = dir_.path() / ".profile";
  write_file(profile, "keep me");
  // Neither the bare file name of the choice nor another file in its folder is accepted.
  for (const std::string& elsewhere :
       {profile.string(), std::string("x.zip"), (dir_.path() / "y.zip").string()})
    EXPECT_EQ(export_app_logs_zip(elsewhere).error(), "只能导出到保存对话框中选择的位置: " + elsewhere);
  EXPECT_EQ(read_file(profile), "keep me");
  fs::remove(profile);

  for (const char* chosen : {"missing/x.zip", "folder"})
    remember_save_choice((dir_.path() / chosen).string());
  // Both paths are remembered choices, so the errors come from creating the file. Unlike
  // write_install_file, the export makes no missing parent folder.
  EXPECT_EQ(export_app_logs_zip((dir_.path() / "missing/x.zip").string()).error(),
            "创建 ZIP 失败: No such file or directory (os error 2)");
  fs::create_directory(dir_.path() / "folder");
  EXPECT_EQ(export_app_logs_zip((dir_.path() / "folder").string()).error(),
            "创建 ZIP 失败: Is a directory (os error 21)");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zl
