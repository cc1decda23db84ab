#include "media/tft_theme_pack.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/media_signature.h"
#include "common/save_choices.h"
#include "common/text.h"
#include "media/mp4_playback.h"
#include "media/tft_theme.h"
#include "media/theme_asset_crypto.h"
#include "tft/tft_image.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

std::uint32_t read_le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

struct BadConfig : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint32_t meta_version(const Json& v) {
  // Integers only: 1.0 and 1e0 are refused.
  if (!v.is_number_integer()) throw BadConfig("v");
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > UINT32_MAX) throw BadConfig("v");
    return static_cast<std::uint32_t>(u);
  }
  auto i = v.get<std::int64_t>();
  if (i < 0 || i > static_cast<std::int64_t>(UINT32_MAX)) throw BadConfig("v");
  return static_cast<std::uint32_t>(i);
}

std::string meta_string(const Json& v) {
  if (!v.is_string()) throw BadConfig("string");
  return v.get<std::string>();
}

std::optional<std::string> meta_opt_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return meta_string(v);
}

ThemePackMeta decode_meta(const Json& doc) {
  ThemePackMeta meta;
  if (doc.is_array()) {
    // The six values in field order.
    if (doc.size() != 6) throw BadConfig("length");
    meta.v = meta_version(doc[0]);
    meta.kind = meta_string(doc[1]);
    meta.name = meta_opt_string(doc[2]);
    meta.crop = doc[3];
    meta.widgets = doc[4];
    meta.media_ext = meta_string(doc[5]);
    return meta;
  }
  if (!doc.is_object()) throw BadConfig("type");
  auto required = [&](const char* key) -> const Json& {
    auto it = doc.find(key);
    if (it == doc.end()) throw BadConfig(key);
    return *it;
  };
  meta.v = meta_version(required("v"));
  meta.kind = meta_string(required("kind"));
  if (auto it = doc.find("name"); it != doc.end()) meta.name = meta_opt_string(*it);
  if (auto it = doc.find("crop"); it != doc.end()) meta.crop = *it;
  meta.widgets = required("widgets");
  meta.media_ext = meta_string(required("mediaExt"));
  return meta;
}

}  // namespace

bool is_chosen_pack_path(std::string_view dest) {
  if (!dest.starts_with('/') || dest.size() < 3 || ascii_lower(dest.substr(dest.size() - 3)) != ".qz")
    return false;
  return is_save_choice(dest) || (dest.ends_with(".qz") && is_save_choice(dest.substr(0, dest.size() - 3)));
}

std::string wrap_theme_pack_error(std::string_view reason) {
  return fmt::format("不是有效的主题包（{}）", reason);
}

Json theme_pack_meta_json(const ThemePackMeta& meta) {
  Json out = Json::object();
  out["v"] = meta.v;
  out["kind"] = meta.kind;
  out["name"] = meta.name ? Json(*meta.name) : Json(nullptr);
  out["crop"] = meta.crop;
  out["widgets"] = meta.widgets;
  out["mediaExt"] = meta.media_ext;
  return out;
}

Status validate_theme_pack_meta(const ThemePackMeta& meta) {
  if (meta.kind != THEME_PACK_KIND) return fail(wrap_theme_pack_error("标识不匹配"));
  if (meta.v != THEME_PACK_VERSION) return fail(fmt::format("不支持的主题包版本: {}", meta.v));
  if (!meta.widgets.is_array()) return fail(wrap_theme_pack_error("控件配置无效"));
  if (meta.widgets.size() > THEME_PACK_MAX_WIDGETS) return fail(wrap_theme_pack_error("控件数量超限"));
  for (const Json& w : meta.widgets)
    if (!w.is_object()) return fail(wrap_theme_pack_error("控件配置无效"));
  return {};
}

Result<ThemePackBody> parse_theme_pack_body(std::string_view body) {
  if (body.size() < 8) return fail(wrap_theme_pack_error("元数据无效或已损坏"));
  const bool current = body.starts_with(THEME_PACK_MAGIC);
  const std::size_t start = current ? 8 : 4;
  const std::uint32_t len = read_le32(body, current ? 4 : 0);
  if (len == 0 || len > THEME_PACK_MAX_CONFIG_BYTES || body.size() < start + len)
    return fail(wrap_theme_pack_error("元数据无效或已损坏"));

  ThemePackBody out;
  // The strict reader bounds the nesting depth, so an opaque crop or widget
  // of someone else's pack cannot exhaust the stack.
  auto doc = parse_json(body.substr(start, len));
  if (!doc) return fail(wrap_theme_pack_error("无法解析配置"));
  try {
    out.meta = decode_meta(*doc);
  } catch (const BadConfig&) {
    return fail(wrap_theme_pack_error("无法解析配置"));
  }
  if (auto ok = validate_theme_pack_meta(out.meta); !ok) return fail(ok.error());
  const std::string_view media = body.substr(start + len);
  if (media.empty()) return fail(wrap_theme_pack_error("缺少素材"));
  auto ext = normalize_media_ext(out.meta.media_ext);
  if (!ext) return fail(ext.error());
  if (!media_bytes_match_ext(media, *ext)) return fail(wrap_theme_pack_error("素材内容与声明格式不符"));
  out.media = std::string(media);
  return out;
}

Result<std::string> build_theme_pack_body(const ThemePackMeta& meta, std::string_view media) {
  std::string config;
  try {
    config = to_json_text(theme_pack_meta_json(meta));
  } catch (const std::exception& e) {
    return fail(fmt::format("序列化主题包失败: {}", e.what()));
  }
  if (config.size() > THEME_PACK_MAX_CONFIG_BYTES) return fail("主题配置过大");
  std::string body;
  body.reserve(8 + config.size() + media.size());
  body += THEME_PACK_MAGIC;
  const auto len = static_cast<std::uint32_t>(config.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  body += config;
  body += media;
  return body;
}

Status tft_export_theme_pack(const AppHandlePtr& app, std::string_view file_name,
                             const std::optional<std::string>& name, const Json& crop, const Json& widgets,
                             std::string_view dest_path, std::optional<std::uint32_t> target_width,
                             std::optional<std::uint32_t> target_height) {
  const std::string file(trim_unicode_whitespace(file_name));
  // Only where the user chose in the save dialog: a pack is written there,
  // or beside the chosen name with ".qz" added as the page adds it. Before
  // anything is read or converted.
  const std::string dest_text(trim_unicode_whitespace(dest_path));
  if (!is_chosen_pack_path(dest_text)) return fail(export_path_not_chosen_text(dest_text));
  auto kind = tft_theme_media_ext(file);
  if (!kind) return fail(kind.error());
  // The media's file, opened once, and where its plain bytes begin: the
  // prepared clip, or the theme file itself (scrambled or not).
  OpenedFile source;
  ScrambledCopy how;
  how.limit = THEME_MEDIA_READ_LIMIT;
  const char* read_failure = "读取主题素材失败: {}";
  if (*kind == "mp4") {
    auto clip = prepare_theme_clip_by_name(app, file, target_width, target_height);
    if (!clip) return fail(clip.error());
    auto opened = open_regular_file(*clip, LastLink::Follow);
    read_failure = "读取转码后主题视频失败: {}";
    if (!opened)
      return fail(fmt::format(fmt::runtime(read_failure), outside_file_error_text(opened.error())));
    source = std::move(*opened);
  } else {
    const bool user = is_user_theme_name(file);
    auto found = user ? open_user_theme_file(file) : open_theme_medium_file(file);
    if (!found) return fail(found.error());
    auto head = read_head(found->file.fd.get(), ASSET_SCRAMBLE_HEADER_LEN);
    if (!head) return fail(fmt::format(fmt::runtime(read_failure), outside_file_error_text(head.error())));
    if ((user && is_scrambled_user_name(file)) || has_scramble_magic(*head)) {
      if (auto container = decode_scrambled_asset(*head); !container) return fail(container.error());
      how.src_at = ASSET_SCRAMBLE_HEADER_LEN;
      how.src_payload_at = 0;
    }
    source = std::move(found->file);
  }

  ThemePackMeta meta;
  meta.kind = std::string(THEME_PACK_KIND);
  if (name) {
    std::string_view trimmed = trim_unicode_whitespace(*name);
    if (!trimmed.empty()) meta.name = std::string(trimmed);
  }
  meta.crop = crop;
  meta.widgets = widgets;
  meta.media_ext = *kind;
  // The body's header and config; the media follows them a piece at a
  // time, so a large clip is never held whole.
  auto body_head = build_theme_pack_body(meta, "");
  if (!body_head) return fail(body_head.error());
  xor_payload(body_head->data(), body_head->size(), 0);
  how.dst_payload_at = body_head->size();

  // No folder is made: the dialog answered a place in one that exists.
  // Replaced whole, so a failed export leaves no half-written pack.
  const fs::path dest{dest_text};
  auto write_failed = [](int err) { return fail(fmt::format("写入主题包失败: {}", os_error_text(err))); };
  auto pack = PartFile::create(dest);
  if (!pack) return write_failed(pack.error());
  bool reading = false;
  int err = write_all_errno(pack->fd(), scramble_header() + *body_head);
  if (err == 0) err = copy_scrambled(source.fd.get(), pack->fd(), how, &reading);
  if (err && reading)
    return fail(fmt::format(fmt::runtime(read_failure), outside_file_error_text(err, how.limit)));
  if (err) return write_failed(err);
  if (int committed = pack->commit(dest.filename().native())) return write_failed(committed);
  note_exported_pack(dest);
  return {};
}

Result<Json> tft_import_theme_pack(std::string_view source_path) {
  const std::string source(trim_unicode_whitespace(source_path));
  // The file the user picked, opened once and read through that descriptor
  // alone; a FIFO or a device answers at once.
  auto pack_file = open_regular_file(source, LastLink::Follow);
  if (!pack_file) return fail("所选主题包不存在或不可读");
  auto ext = path_extension(source);
  if (!ext || !is_valid_utf8(*ext) || ascii_lower(*ext) != "qz")
    return fail(wrap_theme_pack_error("扩展名须为 .qz"));
  const int fd = pack_file->fd.get();
  if (static_cast<std::uint64_t>(pack_file->st.st_size) > THEME_PACK_MAX_FILE_BYTES)
    return fail(wrap_theme_pack_error("文件过大"));

  // Only the head is held: the container header, the body's header and
  // config, and the first bytes of the media, which is all the checks read.
  // The media itself goes to its file a piece at a time, so a pack near the
  // limit costs no more memory than a small one.
  constexpr std::size_t HEAD_BYTES =
      ASSET_SCRAMBLE_HEADER_LEN + 8 + THEME_PACK_MAX_CONFIG_BYTES + MEDIA_SIGNATURE_BYTES;
  auto head = read_head(fd, HEAD_BYTES);
  if (!head) return fail(fmt::format("读取主题包失败: {}", os_error_text(head.error())));
  if (head->size() <= 15) return fail(wrap_theme_pack_error("文件过短或已损坏"));
  if (!head->starts_with(ASSET_SCRAMBLE_MAGIC))
    return fail(wrap_theme_pack_error("缺少有效加密头，可能仅修改了后缀"));
  auto body_head = decode_scrambled_asset(*head);
  if (!body_head) return fail(wrap_theme_pack_error("解密失败，文件可能被篡改"));
  if (body_head->size() <= 7) return fail(wrap_theme_pack_error("解密后内容过短"));
  // The head reaches past the longest config, so every check of the body
  // judges it as it would the whole.
  auto pack = parse_theme_pack_body(*body_head);
  if (!pack) return fail(pack.error());
  auto media_ext = normalize_media_ext(pack->meta.media_ext);
  if (!media_ext) return fail(media_ext.error());
  const std::uint64_t media_at = body_head->size() - pack->media.size();

  auto probed = probe_dir_writable();
  if (!probed) return fail(probed.error());
  remember_user_themes_dir(*probed);
  auto dir = user_themes_dir_checked();
  if (!dir) return fail(dir.error());
  // The stored file is the media alone, scrambled afresh from its offset 0.
  ScrambledCopy how;
  how.src_at = ASSET_SCRAMBLE_HEADER_LEN + media_at;
  how.src_payload_at = media_at;
  how.limit = THEME_PACK_MAX_FILE_BYTES - std::min<std::uint64_t>(how.src_at, THEME_PACK_MAX_FILE_BYTES);
  int read_error = 0;
  auto fill = [&](int out) {
    bool reading = false;
    int err = write_all_errno(out, scramble_header());
    if (err == 0) err = copy_scrambled(fd, out, how, &reading);
    if (err && reading) read_error = err;
    return err;
  };
  auto stored = store_new_user_theme_file(*dir, "qz", unix_millis_now(), fill);
  if (read_error == READ_LIMIT_PASSED) return fail(wrap_theme_pack_error("文件过大"));
  if (read_error != 0) return fail(fmt::format("读取主题包失败: {}", os_error_text(read_error)));
  if (!stored) return fail(stored.error());

  Json entry = Json::object();
  entry["fileName"] = *stored;
  entry["mediaExt"] = *media_ext;
  entry["name"] = pack->meta.name ? Json(*pack->meta.name) : Json(nullptr);
  entry["crop"] = pack->meta.crop;
  entry["widgets"] = pack->meta.widgets;
  return entry;
}

}  // namespace zl
