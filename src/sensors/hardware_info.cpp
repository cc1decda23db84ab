/*
 * Turns the raw records of a hardware sensor SDK into grouped readings and writes the results as
 * JSON. read_sensor_readings polls one sensor by index and type; process_reading passes each
 * present record to place_reading, which settles its id, name, group and field, and store_reading
 * then puts the value into the data held by the SensorReadContext. When the context has a facts
 * store, the place is asked from there, since it does not depend on the value. Sorting rests on
 * keyword tests over lower-cased text: helpers ending in _l expect that text, while the public
 * name tests lower-case their argument first. The to_json overloads share helpers that leave out
 * empty values.
 */
#include "sensors/hardware_info.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "common/text.h"
#include "sensors/hwinfo.h"
#include "sensors/reading_facts.h"

namespace zl {
namespace {

// ---- Unicode lower case ---------------------------------------------------------

bool even_upper(char32_t c) { return (c & 1) == 0; }

// Simple lower-case mapping of one code point; 0 when it has none.
char32_t lower_mapping(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : 0;
  // 0xD7 is the multiplication sign, which sits among the capitals without being a letter.
  // Example: 0xC4 gives 0xE4.
  if (c < 0x100) return c >= 0xC0 && c <= 0xDE && c != 0xD7 ? c + 32 : 0;
  if (c <= 0x17F) {
    if (c == 0x178) return 0xFF;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return 0;
    // In these two stretches the capitals are the odd code points, the reverse of the rest of the
    // block: 0x139 gives 0x13A, while 0x13A itself has no mapping.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : 0;
    // Even capitals are followed by their small letter, so 0x100 gives 0x101. By this rule 0x130
    // would give 0x131, the dotless i; unicode_lower handles 0x130 before it calls here.
    return even_upper(c) ? c + 1 : 0;
  }
  if (c <= 0x24F) {
    // Irregular letters come first, so that the parity ranges below never see them. 0x1C4 and its
    // title-case form 0x1C5 both give 0x1C6. 0x23A gives 0x2C65, which needs three UTF-8 bytes
    // instead of two, so lower-casing can lengthen a text.
    switch (c) {
        // clang-format off
      case 0x181: return 0x253; case 0x186: return 0x254; case 0x189: return 0x256; case 0x18A: return 0x257;
      case 0x18E: return 0x1DD; case 0x18F: return 0x259; case 0x190: return 0x25B; case 0x193: return 0x260;
      case 0x194: return 0x263; case 0x196: return 0x269; case 0x197: return 0x268; case 0x19C: return 0x26F;
      case 0x19D: return 0x272; case 0x19F: return 0x275; case 0x1A6: return 0x280; case 0x1A9: return 0x283;
      case 0x1AE: return 0x288; case 0x1B1: return 0x28A; case 0x1B2: return 0x28B; case 0x1B7: return 0x292;
      case 0x1C4: case 0x1C5: return 0x1C6; case 0x1C7: case 0x1C8: return 0x1C9;
      case 0x1CA: case 0x1CB: return 0x1CC; case 0x1F1: case 0x1F2: return 0x1F3;
      case 0x1F6: return 0x195; case 0x1F7: return 0x1BF; case 0x220: return 0x19E; case 0x23A: return 0x2C65;
      case 0x23D: return 0x19A; case 0x23E: return 0x2C66; case 0x243: return 0x180; case 0x244: return 0x289;
      case 0x245: return 0x28C;
      case 0x182: case 0x184: case 0x187: case 0x18B: case 0x191: case 0x198: case 0x1A0: case 0x1A2:
      case 0x1A4: case 0x1A7: case 0x1AC: case 0x1AF: case 0x1B3: case 0x1B5: case 0x1B8: case 0x1BC:
      case 0x1F4: case 0x23B: case 0x241:
        return c + 1;
        // clang-format on
      default:
        break;
    }
    // Odd capitals again: 0x1CD gives 0x1CE. The next range returns to even ones.
    if (c >= 0x1CD && c <= 0x1DC) return (c & 1) ? c + 1 : 0;
    if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
        (c >= 0x246 && c <= 0x24F))
      return even_upper(c) ? c + 1 : 0;
    return 0;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    switch (c) {
        // clang-format off
      case 0x370: case 0x372: case 0x376: return c + 1;
      case 0x37F: return 0x3F3; case 0x386: return 0x3AC; case 0x38C: return 0x3CC;
      case 0x38E: return 0x3CD; case 0x38F: return 0x3CE; case 0x3CF: return 0x3D7; case 0x3F4: return 0x3B8;
      case 0x3F7: return 0x3F8; case 0x3F9: return 0x3F2; case 0x3FA: return 0x3FB;
      case 0x3FD: return 0x37B; case 0x3FE: return 0x37C; case 0x3FF: return 0x37D;
        // clang-format on
      default:
        break;
    }
    // Accented capitals sit at another distance from their small letters than the plain ones:
    // 0x388 + 37 is 0x3AD, while 0x391 + 32 is 0x3B1.
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    // The gap at 0x3A2 is unassigned. Capital sigma, 0x3A3, is in range, but unicode_lower picks
    // its small form from the neighbouring letters and does not ask here.
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c >= 0x3D8 && c <= 0x3EF) return even_upper(c) ? c + 1 : 0;
    return 0;
  }
  if (c >= 0x400 && c <= 0x52F) {
    // The first sixteen capitals have their small letters after the basic alphabet: 0x400 + 80 is
    // 0x450, whereas 0x410 + 32 is 0x430.
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    // 0x4C0 pairs with the far end of its run, which shifts the pairs between them to odd
    // capitals: 0x4C1 gives 0x4C2.
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : 0;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return even_upper(c) ? c + 1 : 0;
    return 0;
  }
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0x10A0 && c <= 0x10C5) return c + 0x1C60;
  if (c == 0x10C7 || c == 0x10CD) return c + 0x1C60;
  // Here the small letters lie below the capitals: 0x1C90 - 0xBC0 is 0x10D0.
  if ((c >= 0x1C90 && c <= 0x1CBA) || (c >= 0x1CBD && c <= 0x1CBF)) return c - 0xBC0;
  if (c >= 0x13A0 && c <= 0x13EF) return c + 0x97D0;
  if (c >= 0x13F0 && c <= 0x13F5) return c + 8;
  if (c >= 0x1E00 && c <= 0x1EFF) {
    // Capital sharp s maps back to 0xDF. It must be tested before the range check, which skips
    // 0x1E96 to 0x1E9F.
    if (c == 0x1E9E) return 0xDF;
    if (c <= 0x1E95 || c >= 0x1EA0) return even_upper(c) ? c + 1 : 0;
    return 0;
  }
  if (c >= 0x1F08 && c <= 0x1FFC) {
    // Capitals with accents or iota whose small letters are in other rows. Each subtraction
    // rebases a pair onto its target: 0x1FBB - 0x1FBA + 0x1F70 is 0x1F71.
    switch (c) {
        // clang-format off
      case 0x1FBA: case 0x1FBB: return c - 0x1FBA + 0x1F70;
      case 0x1FBC: return 0x1FB3; case 0x1FCC: return 0x1FC3; case 0x1FEC: return 0x1FE5; case 0x1FFC: return 0x1FF3;
      case 0x1FDA: case 0x1FDB: return c - 0x1FDA + 0x1F76;
      case 0x1FEA: case 0x1FEB: return c - 0x1FEA + 0x1F7A;
      case 0x1FF8: case 0x1FF9: return c - 0x1FF8 + 0x1F78;
      case 0x1FFA: case 0x1FFB: return c - 0x1FFA + 0x1F7C;
        // clang-format on
      default:
        break;
    }
    if (c >= 0x1FC8 && c <= 0x1FCB) return c - 0x1FC8 + 0x1F72;
    // In this row only the odd places hold capitals, so a test on the whole upper half would also
    // map the unassigned even ones.
    if (c == 0x1F59 || c == 0x1F5B || c == 0x1F5D || c == 0x1F5F) return c - 8;
    // Splits the code point into its row of sixteen and its place in the row. 0x1F0A has row
    // 0x1F00 and place 0xA, and gives 0x1F02.
    const char32_t low = c & 0xF;
    const char32_t row = c & ~char32_t{0xF};
    // Rows whose second half holds the capitals of the first.
    const bool full_row =
        row == 0x1F00 || row == 0x1F20 || row == 0x1F60 || row == 0x1F80 || row == 0x1F90 || row == 0x1FA0;
    // These rows have six capitals, at places 8 to 0xD, and nothing assigned after them.
    const bool short_row = row == 0x1F10 || row == 0x1F40;
    if ((full_row && low >= 8) || (short_row && low >= 8 && low <= 0xD)) return c - 8;
    if (row == 0x1F30 && low >= 8) return c - 8;
    if ((c >= 0x1FB8 && c <= 0x1FB9) || (c >= 0x1FD8 && c <= 0x1FD9) || (c >= 0x1FE8 && c <= 0x1FE9))
      return c - 8;
    return 0;
  }
  // Letter-like signs fold to ordinary letters: the Kelvin sign 0x212A becomes an ASCII k, so a
  // text containing it can match an ASCII keyword after lower-casing.
  switch (c) {
      // clang-format off
    case 0x2126: return 0x3C9; case 0x212A: return 'k'; case 0x212B: return 0xE5; case 0x2132: return 0x214E;
    case 0x2183: return 0x2184; case 0x2C60: return 0x2C61; case 0x2C62: return 0x26B; case 0x2C63: return 0x1D7D;
    case 0x2C64: return 0x27D; case 0x2C67: case 0x2C69: case 0x2C6B: case 0x2C72: case 0x2C75: return c + 1;
    case 0x2C6D: return 0x251; case 0x2C6E: return 0x271; case 0x2C6F: return 0x250; case 0x2C70: return 0x252;
    case 0x2C7E: return 0x23F; case 0x2C7F: return 0x240; case 0x2CEB: case 0x2CED: case 0x2CF2: return c + 1;
    case 0xA779: case 0xA77B: case 0xA78B: case 0xA7C7: case 0xA7C9: case 0xA7D0: case 0xA7D6: case 0xA7D8:
    case 0xA7F5: return c + 1;
    case 0xA77D: return 0x1D79; case 0xA78D: return 0x265; case 0xA7AA: return 0x266; case 0xA7AB: return 0x25C;
    case 0xA7AC: return 0x261; case 0xA7AD: return 0x26C; case 0xA7AE: return 0x26A; case 0xA7B0: return 0x29E;
    case 0xA7B1: return 0x287; case 0xA7B2: return 0x29D; case 0xA7B3: return 0xAB53; case 0xA7C4: return 0xA794;
    case 0xA7C5: return 0x282; case 0xA7C6: return 0x1D8E;
      // clang-format on
    default:
      break;
  }
  if (c >= 0x2160 && c <= 0x216F) return c + 16;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
  if (c >= 0x2C00 && c <= 0x2C2F) return c + 48;
  if (c >= 0x2C80 && c <= 0x2CE3) return even_upper(c) ? c + 1 : 0;
  // Blocks of adjacent pairs with even capitals. The gaps between the ranges hold letters with odd
  // capitals or distant partners, which the switch above has already settled, or code points
  // without a mapping.
  if ((c >= 0xA640 && c <= 0xA66D) || (c >= 0xA680 && c <= 0xA69B) || (c >= 0xA722 && c <= 0xA72F) ||
      (c >= 0xA732 && c <= 0xA76F) || (c >= 0xA77E && c <= 0xA787) || (c >= 0xA790 && c <= 0xA793) ||
      (c >= 0xA796 && c <= 0xA7A9) || (c >= 0xA7B4 && c <= 0xA7C3))
    return even_upper(c) ? c + 1 : 0;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  if ((c >= 0x10400 && c <= 0x10427) || (c >= 0x104B0 && c <= 0x104D3)) return c + 40;
  if ((c >= 0x10570 && c <= 0x1057A) || (c >= 0x1057C && c <= 0x1058A) || (c >= 0x1058C && c <= 0x10592) ||
      (c >= 0x10594 && c <= 0x10595))
    return c + 39;
  if (c >= 0x10C80 && c <= 0x10CB2) return c + 64;
  if (c >= 0x118A0 && c <= 0x118BF) return c + 32;
  if (c >= 0x16E40 && c <= 0x16E5F) return c + 32;
  if (c >= 0x1E900 && c <= 0x1E921) return c + 34;
  return 0;
}

// Letters of the scripts that have case, for the final-sigma rule.
bool is_cased(char32_t c) {
  // Tests by range instead of by letter. 0xD7 and 0xF7 are left out because the multiplication and
  // division signs must not count as letters next to a sigma. Code point 0, which unicode_lower
  // uses for "no letter before", gives false.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c <= 0x3FF) ||
         (c >= 0x400 && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1FFF);
}

// One code point at text[i]; 0 length for a byte that starts no valid one.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and the
  // range tests below would fail.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // The lead byte fixes the length. Continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1, which
  // could only start overlong forms, give 0.
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // The bounds check has to precede the loop, which reads up to len - 1 bytes further without
  // testing the end of the text.
  if (len == 0 || c > 0xF4 || i + len > text.size()) return 0;
  // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. Example: E2 84 AA starts with 2, becomes 0x84 and ends as 0x212A.
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms and surrogates are no code points either.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so E0 80 80, which decodes to 0, fails against 0x800. out is
  // written only after this check and stays untouched for an invalid multi-byte sequence.
  if (v < kMin[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  out = v;
  return len;
}

// ---- keyword tests on lower-cased text -------------------------------------------

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Keywords must be in lower case, as the comparison is exact. An empty text matches none of the
// words used here.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (contains(text, w)) return true;
  return false;
}

// The bare prefix counts only at the start; elsewhere the bracketed index is required, so a
// passing mention of "dgpu" in a label is not enough.
bool discrete_gpu_l(std::string_view l) { return l.starts_with("dgpu") || contains(l, "dgpu [#"); }
bool integrated_gpu_l(std::string_view l) { return l.starts_with("igpu") || contains(l, "igpu [#"); }
// The variants with a leading space match only after other text, such as a board name before
// "Intel PCH"; the bracketed ones match anywhere.
bool pch_l(std::string_view l) {
  return contains_any(l, {"(intel pch)", "(amd pch)", " intel pch", " amd pch", "pch temperature",
                          "platform controller hub"});
}
// Chip families are matched by the start of their part number, so "nct6" covers "nct6798d". The
// space in "ite " keeps it from matching inside "item".
bool superio_l(std::string_view l) {
  return contains_any(l, {"nuvoton", "nct6", "nct5", "ite ", "it86", "it87", "fintek", "winbond"});
}
bool system_memory_l(std::string_view l) {
  return l.starts_with("system:") && contains_any(l, {"memory", "page file", "virtual"});
}
bool memory_timings_l(std::string_view l) { return l.starts_with("memory timings"); }
// Board chips, chipset and CPU entries are ruled out first, because a short keyword such as "lan"
// could otherwise claim them. "realtek" alone does not suffice and needs a network word beside it.
bool network_l(std::string_view l) {
  if (superio_l(l) || pch_l(l) || l.starts_with("cpu [#")) return false;
  if (contains_any(l, {"network:", "wlan total", "ethernet nic", "ethernet adapter", "gigabit ethernet"}))
    return true;
  return contains(l, "realtek") && contains_any(l, {"gaming", "gbe", "lan"});
}
bool drive_health_l(std::string_view l) {
  return l.starts_with("s.m.a.r.t.:") || l.starts_with("smart:") || l.starts_with("drive:");
}

// The first match wins, so the order is part of the result: "system: virtual memory committed"
// becomes "memory" because that test runs before the general "system:" one. The returned views
// point to string literals and remain valid after the input text is gone.
std::optional<std::string_view> category_l(std::string_view l) {
  if (l.empty()) return std::nullopt;
  if (l.starts_with("cpu [#")) return "cpu";
  if (discrete_gpu_l(l) || integrated_gpu_l(l)) return "gpu";
  if (drive_health_l(l)) return "disk";
  if (pch_l(l) || superio_l(l)) return "motherboard";
  if (system_memory_l(l) || memory_timings_l(l)) return "memory";
  if (network_l(l)) return "network";
  if (l.starts_with("system:")) return "system";
  return std::nullopt;
}

// A kind without a row falls to the group "other" but keeps its field. store_reading then puts the
// reading into the general list, where the field has no effect.
std::pair<SensorGroup, SensorField> group_by_kind(
    std::uint32_t kind, SensorField field,
    std::initializer_list<std::pair<std::uint32_t, SensorGroup>> rows) {
  for (const auto& [k, g] : rows)
    if (k == kind) return {g, field};
  return {SensorGroup::other, field};
}

// An existing text takes precedence over the number. Otherwise 16 becomes "PCIe 16.0 GT/s"; NaN
// has its own branch to fix its spelling.
std::string bus_text(const SensorValue& entry) {
  if (entry.valueStr && !entry.valueStr->empty()) return *entry.valueStr;
  if (std::isnan(entry.value)) return "PCIe NaN GT/s";
  return fmt::format("PCIe {:.1f} GT/s", entry.value);
}

// Null means the group has no SensorCategory. That covers disk as well as other, and store_reading
// relies on it to reach its branches for those two.
SensorCategory* category_of(HardwareSensorData& data, SensorGroup group) {
  switch (group) {
    case SensorGroup::cpu:
      return &data.cpu;
    case SensorGroup::gpu:
      return &data.gpu;
    case SensorGroup::motherboard:
      return &data.motherboard;
    case SensorGroup::memory:
      return &data.memory;
    default:
      return nullptr;
  }
}

// Never returns null: a field without a list of its own, such as smart, lands in the category's
// "other" list. The pointer refers into the category passed in and is valid only as long as that
// is.
std::vector<SensorValue>* list_of(SensorCategory& category, SensorField field) {
  switch (field) {
    case SensorField::temperature:
      return &category.temperature;
    case SensorField::usage:
      return &category.usage;
    case SensorField::power:
      return &category.power;
    case SensorField::frequency:
      return &category.frequency;
    case SensorField::voltage:
      return &category.voltage;
    case SensorField::fan:
      return &category.fan;
    default:
      return &category.other;
  }
}

// Names and sorts one present record: all that does not depend on its value.
ReadingPlace place_reading(const HwinfoReading& record, std::uint32_t type, std::uint32_t index,
                           const SensorReadContext& ctx) {
  const std::string label = sdk_field_text(record.label);
  const std::string device = sdk_field_text(record.sensor_name);
  const std::string name(trim_unicode_whitespace(ctx.sensor_name));
  // The name given by the context wins over the one in the record, and the label is the last
  // resort. All three operands are const strings, so the reference binds to one of them without a
  // copy.
  const std::string& x = !name.empty() ? name : !device.empty() ? device : label;
  std::string display;
  // Avoids saying the sensor name twice. With name "CPU [#0]", the label "Core 0" gives "CPU [#0]
  // Core 0", while a label "CPU [#0] Core 0" is used as it is.
  if (label.empty() || label == x) {
    display = x;
  } else if (label.size() >= x.size() && std::string_view(label).starts_with(x)) {
    display = label;
  } else {
    display = fmt::format("{} {}", x, label);
  }
  const std::string model = pick_model_name(display, record);

  const std::string ld = unicode_lower(display);
  const std::string ll = unicode_lower(label);
  // The display name decides first; the model is asked only when that says nothing. A category
  // found in either outranks the SDK's kind code, which then plays no part in the sorting.
  std::optional<std::string_view> category = category_l(ld);
  if (!category) category = sensor_category(model);

  std::pair<SensorGroup, SensorField> place;
  const auto choose = [&](std::uint32_t kind) {
    return choose_group_and_field(kind, type, record.reading_code, record.reading_subtype, display);
  };
  // Only here does the record's own kind code count, and only after refine_sensor_kind has checked
  // it against the names.
  if (!category) {
    place = choose(refine_sensor_kind(display, model, record.sensor_kind));
  } else if (*category == "cpu") {
    place = choose(SENSOR_KIND_CPU);
  } else if (*category == "gpu") {
    // The link texts lead to the bus type whatever the subtype is; choose_group_and_field would
    // also demand a certain code and subtype.
    place = type == 8 && contains_any(ld, {"pcie link speed", "link width"})
                ? std::pair{SensorGroup::gpu, SensorField::bus_type}
                : choose(SENSOR_KIND_GPU);
  } else if (*category == "disk") {
    // Of a drive's readings only usage and failure or warning flags get a disk place. The rest,
    // temperatures included, go to the general list.
    place = type == 7 ? std::pair{SensorGroup::disk, SensorField::usage}
            : type == 8 && contains_any(ld, {"failure", "warning"})
                ? std::pair{SensorGroup::disk, SensorField::smart}
                : std::pair{SensorGroup::other, SensorField::other};
  } else if (*category == "memory") {
    place = choose(SENSOR_KIND_MEMORY);
  } else if (*category == "system" || *category == "network") {
    // Matched by text alone, so the reading type does not matter: a memory amount is filed under
    // usage just like a percentage.
    place = contains_any(ld, {"physical memory", "virtual memory", "page file"})
                ? std::pair{SensorGroup::memory, SensorField::usage}
                : std::pair{SensorGroup::other, SensorField::other};
  } else {
    // "motherboard": a board chip's own "Motherboard" temperature is kept
    // apart from the component temperatures.
    const auto cut = display.find_last_of(": ");
    // find_last_of takes a set of characters, so the cut is at the last colon or the last space,
    // whichever is later. For "Board: Motherboard" that is the space, leaving "Motherboard";
    // without either, the whole name is compared.
    const std::string_view w = trim_unicode_whitespace(
        cut == std::string::npos ? std::string_view(display) : std::string_view(display).substr(cut + 1));
    if (type == 1 &&
        (ascii_iequals(w, "motherboard") || (ld.ends_with("motherboard") && !contains(ld, "temp"))))
      place = {SensorGroup::other, SensorField::other};
    else
      place = choose(SENSOR_KIND_BOARD);
  }

  ReadingPlace p;
  // Built from indexes alone, so that a changed name does not alter the id: sensor 3, type 1,
  // index 0 gives "HWI_S3_T1_R0".
  p.sensor_id = fmt::format("HWI_S{}_T{}_R{}", ctx.sensor_index, type, index);
  p.yes_no = ascii_iequals(sdk_field_text(record.unit), "yes/no");
  p.group = place.first;
  p.field = place.second;
  // These flags are independent of the group. One reading can fill a summary value in
  // store_reading and still be listed under its category.
  p.memory_load = contains(ld, "physical memory load");
  p.memory_used = contains(ld, "physical memory used");
  p.memory_free = contains(ld, "physical memory available");
  p.total_activity = contains(ld, "total activity");
  p.drive_utilization = drive_health_l(ld) && (p.total_activity || contains(ll, "total activity"));
  // Needs both the SDK's drive kind and a label word; the words alone would also fit memory sizes.
  p.drive_capacity =
      record.sensor_kind == SENSOR_KIND_DRIVE && contains_any(ll, {"size", "capacity", "total space"});
  p.gpu_bus = (discrete_gpu_l(ld) || integrated_gpu_l(ld)) &&
              (contains(ld, "pcie link speed") || contains(ll, "pcie link speed"));
  // Moved last, because choose and the text tests above still read display.
  p.display = std::move(display);
  return p;
}

// What a record's place depends on besides its identity: its sensor's name,
// its own name fields and unit, and its kind codes.
void reading_inputs(const HwinfoReading& record, const std::string& sensor_name, std::string& out) {
  // The result serves as a comparison key for a stored place, so any further record field that
  // place_reading comes to use must be added here, or a stale place could be kept. The zero bytes
  // separate the texts: "ab" + "c" and "a" + "bc" stay different.
  out.clear();
  out += sensor_name;
  out += '\0';
  const auto field = [&](const char* f, std::size_t size) {
    // strnlen stops at the field's size, so a text that fills its array without a terminating zero
    // is not read past its end.
    out.append(f, ::strnlen(f, size));
    out += '\0';
  };
  field(record.label, sizeof record.label);
  field(record.sensor_name, sizeof record.sensor_name);
  field(record.sensor_name_alt, sizeof record.sensor_name_alt);
  field(record.unit, sizeof record.unit);
  // The codes have a fixed width and come last, so they need no separators.
  for (std::uint32_t code : {record.sensor_kind, record.reading_code, record.reading_subtype})
    out.append(reinterpret_cast<const char*>(&code), sizeof code);
}

// Stores one present record at its place.
void store_reading(const ReadingPlace& p, double value, SensorReadContext& ctx) {
  SensorValue entry;
  entry.sensorId = p.sensor_id;
  entry.sensorName = p.display;
  entry.value = value;
  // Any non-zero value counts as "Yes"; the number is stored beside the text.
  if (p.yes_no) entry.valueStr = value != 0 ? "Yes" : "No";

  // Scalars, whatever the group.
  HardwareSensorData& data = ctx.data;
  if (p.memory_load) data.memorySummary.usage = entry.value;
  if (p.memory_used) data.memorySummary.usedMb = entry.value;
  if (p.memory_free) data.memorySummary.freeMb = entry.value;
  if (p.drive_utilization) data.disk.utilization = std::round(entry.value);
  // A zero or negative size is ignored and so cannot overwrite a capacity stored before.
  if (p.drive_capacity && entry.value > 0) data.disk.totalMb = entry.value;
  if (p.gpu_bus) data.gpu.busType = bus_text(entry);

  const SensorGroup group = p.group;
  const SensorField field = p.field;
  // The pointer is null for disk and other, which the branches below handle. The bus type is a
  // single text, so a later GPU reading replaces it, whereas list entries add up.
  if (SensorCategory* target = category_of(data, group)) {
    if (group == SensorGroup::gpu && field == SensorField::bus_type)
      data.gpu.busType = bus_text(entry);
    else
      list_of(*target, field)->push_back(entry);
  } else if (group == SensorGroup::disk && field == SensorField::usage) {
    // Total activity outranks other usage in either order. After 12.4 is stored as 12, a total
    // activity of 37.6 replaces it with 38; if 38 came first, 12.4 is dropped because the value is
    // already set.
    if (p.total_activity)
      data.disk.utilization = std::round(entry.value);
    else if (entry.value > 0 && !data.disk.utilization)
      data.disk.utilization = std::round(entry.value);
  } else {
    data.other.push_back(entry);
  }

  // The move must be the last use of entry, since the branches above copy from it. The raw list
  // receives readings of every group.
  if (ctx.collect_raw) ctx.raw_entries.push_back(std::move(entry));
}

void process_reading(const HwinfoReading& record, std::uint32_t type, std::uint32_t index,
                     SensorReadContext& ctx) {
  // Keeps the first non-zero kind code met among the sensor's present records; later ones do not
  // change it.
  if (ctx.kind_slot == 0) ctx.kind_slot = record.sensor_kind;
  // Without a facts store the place is worked out anew for each record.
  if (!ctx.facts) {
    store_reading(place_reading(record, type, index, ctx), record.value, ctx);
    return;
  }
  // The buffer keeps its capacity between calls, which saves an allocation per reading, and being
  // per thread it needs no lock.
  thread_local std::string inputs;
  reading_inputs(record, ctx.sensor_name, inputs);
  // Packs the sensor into the upper half, the type from bit 16 and the index below: sensor 3, type
  // 1, index 5 gives 0x300010005. The index must stay under 65536, or it would run into the type's
  // bits.
  const std::uint64_t identity =
      (std::uint64_t{ctx.sensor_index} << 32) | (std::uint64_t{type} << 16) | index;
  // The value is not among the inputs and is passed separately to store_reading, so a kept place
  // still gets the current number. The lambda captures by reference and is valid only during this
  // call.
  const ReadingPlace& p =
      ctx.facts->place(identity, inputs, [&] { return place_reading(record, type, index, ctx); });
  store_reading(p, record.value, ctx);
}

// ---- JSON helpers --------------------------------------------------------------

template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  // An absent value leaves its key out altogether, in contrast to or_null, which writes an
  // explicit null.
  if (v) j[key] = *v;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

template <class T>
void put_list(Json& j, const char* key, const std::vector<T>& list) {
  // Returns before touching j, so an empty list creates no key.
  if (list.empty()) return;
  // The reference points into j, so nothing may be added to j while the loop fills the array.
  Json& a = j[key] = Json::array();
  a.get_ref<Json::array_t&>().reserve(list.size());
  for (const T& item : list) a.push_back(Json(item));
}

// An empty object with room for its keys: the ordered object is a vector of
// key-value pairs with constant keys, which a growing vector copies whole,
// each value and all below it.
Json object_with_room(std::size_t keys) {
  // The count is capacity, not a limit: with more keys the object still comes out right, at the
  // cost of the copying described above.
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(keys);
  return j;
}

}  // namespace

// ---- texts ---------------------------------------------------------------------

std::string unicode_lower(std::string_view text) {
  std::string out;
  // A guess at the size, not a bound, since some mappings take more bytes than the original; the
  // string grows if needed.
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  char32_t previous = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      previous = byte;
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode(text, i, c);
    // An invalid byte is copied unchanged and the scan resumes one byte later. Clearing previous
    // makes a sigma that follows it count as the start of a word.
    if (len == 0) {
      out.push_back(text[i]);
      previous = 0;
      ++i;
      continue;
    }
    if (c == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to i and a combining dot above
    } else if (c == 0x3A3) {
      // Sigma takes its final form 0x3C2 only after a cased letter and with none directly after
      // it. The last letter of "ΟΔΟΣ" becomes ς, whereas one at the start of a word, or standing
      // alone, becomes 0x3C3. A next sequence that does not decode counts as no letter.
      char32_t next = 0;
      const bool has_next = i + len < text.size() && decode(text, i + len, next) > 0;
      const bool final = is_cased(previous) && !(has_next && is_cased(next));
      append_utf8(out, final ? 0x3C2 : 0x3C3);
    } else {
      const char32_t lower = lower_mapping(c);
      append_utf8(out, lower ? lower : c);
    }
    previous = c;
    i += len;
  }
  return out;
}

// The field need not end with a zero byte: memchr searches at most size bytes, and without a hit
// the whole field is the text. Trimming comes after the conversion, so it works on the converted
// text.
std::string sdk_field_text(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
  const std::string text = utf8_lossy(std::string_view(field, n));
  return std::string(trim_unicode_whitespace(text));
}

std::string sensor_name_from_buffer(const char* buffer, std::size_t length) {
  return sdk_field_text(buffer, length);
}

bool is_drive_health_sensor(std::string_view name) { return drive_health_l(unicode_lower(name)); }

// ---- name tests ----------------------------------------------------------------

bool is_discrete_gpu_name(std::string_view name) { return discrete_gpu_l(unicode_lower(name)); }
bool is_integrated_gpu_name(std::string_view name) { return integrated_gpu_l(unicode_lower(name)); }
bool is_pch_name(std::string_view name) { return pch_l(unicode_lower(name)); }
bool is_superio_chip_name(std::string_view name) { return superio_l(unicode_lower(name)); }
bool is_network_sensor(std::string_view name) { return network_l(unicode_lower(name)); }
bool is_system_memory_sensor(std::string_view name) { return system_memory_l(unicode_lower(name)); }
bool is_memory_timings_sensor(std::string_view name) { return memory_timings_l(unicode_lower(name)); }

std::optional<std::string_view> sensor_category(std::string_view name) {
  return category_l(unicode_lower(name));
}

// Tries the record's main name, then the alternative one, and falls back to the trimmed display
// name, so the result is empty only if that is blank too.
std::string pick_model_name(std::string_view display, const HwinfoReading& record) {
  for (std::string candidate : {sdk_field_text(record.sensor_name), sdk_field_text(record.sensor_name_alt)}) {
    const std::string c = unicode_lower(candidate);
    // Generic names tell nothing about the model. "CPU #1" is skipped, but "CPU [#0]: ..." passes,
    // as the bracket breaks the prefix. The test uses the lower-cased copy; the original spelling
    // is returned.
    if (c.empty() || c == "cpu" || c == "gpu" || c == "disk" || c == "memory" || c.starts_with("cpu #") ||
        c.starts_with("gpu #") || c.starts_with("disk #"))
      continue;
    return candidate;
  }
  return std::string(trim_unicode_whitespace(display));
}

// Corrects the SDK's kind code from the names. The tests run from top to bottom and the first hit
// wins, so moving one changes the result for names that fit several, such as a drive model that
// also contains "spd".
std::uint32_t refine_sensor_kind(std::string_view display, std::string_view model, std::uint32_t kind) {
  const std::string t = unicode_lower(fmt::format("{} {}", display, model));
  const std::string ld = unicode_lower(display);
  if (contains_any(t, {"windows", "operating system"})) return SENSOR_KIND_OS;
  if (drive_health_l(ld)) return SENSOR_KIND_DRIVE;
  if (match_drive_name(model)) return SENSOR_KIND_DRIVE;
  if (is_memory_module_name(model)) return SENSOR_KIND_MEMORY;
  if (contains(t, "spd")) return SENSOR_KIND_MEMORY;
  if (discrete_gpu_l(ld) || integrated_gpu_l(ld)) return SENSOR_KIND_GPU;
  if (superio_l(ld) || pch_l(ld)) return SENSOR_KIND_BOARD;
  if (is_network_sensor(model)) return SENSOR_KIND_NETWORK;
  if (network_l(ld) || kind == SENSOR_KIND_NETWORK) return SENSOR_KIND_NETWORK;
  // The SDK's GPU code is believed only if the model looks like a GPU. Otherwise the record goes
  // to one of the two board kinds, both of which choose_group_and_field files under motherboard
  // for temperatures and voltages.
  if (kind == SENSOR_KIND_GPU && is_gpu_name(model)) return SENSOR_KIND_GPU;
  if (kind == SENSOR_KIND_GPU) return is_board_name(model) ? SENSOR_KIND_BOARD : SENSOR_KIND_BOARD_OTHER;
  return kind;
}

// The reading type picks the field, then the kind picks the group. A kind missing from a type's
// rows goes to "other": a memory kind has a group for temperature but none for voltage. Types
// without a case, such as 4, end there too.
std::pair<SensorGroup, SensorField> choose_group_and_field(std::uint32_t kind, std::uint32_t reading_type,
                                                           std::uint32_t reading_code,
                                                           std::uint32_t reading_subtype,
                                                           std::string_view display) {
  using G = SensorGroup;
  using F = SensorField;
  switch (reading_type) {
    case 1:
      return group_by_kind(kind, F::temperature,
                           {{SENSOR_KIND_CPU, G::cpu},
                            {SENSOR_KIND_BOARD, G::motherboard},
                            {SENSOR_KIND_GPU, G::gpu},
                            {SENSOR_KIND_BOARD_OTHER, G::motherboard},
                            {SENSOR_KIND_MEMORY, G::memory}});
    case 2:
      return group_by_kind(kind, F::voltage,
                           {{SENSOR_KIND_CPU, G::cpu},
                            {SENSOR_KIND_BOARD, G::motherboard},
                            {SENSOR_KIND_GPU, G::gpu},
                            {SENSOR_KIND_BOARD_OTHER, G::motherboard}});
    case 3:
      // Apart from GPU fans, the label decides and the kind is ignored. Pump and system fan labels
      // are tested before CPU ones, so a label fitting both goes to the motherboard.
      if (kind == SENSOR_KIND_GPU) return {G::gpu, F::fan};
      if (is_pump_label(display) || is_system_fan_label(display)) return {G::motherboard, F::fan};
      if (is_cpu_fan_label(display)) return {G::cpu, F::fan};
      // Labels not recognised above are split by their class number: 49 goes to the motherboard,
      // 50 to the CPU.
      return {classify_fan_label(display) <= 49 ? G::motherboard : G::cpu, F::fan};
    case 5:
      return group_by_kind(kind, F::power, {{SENSOR_KIND_CPU, G::cpu}, {SENSOR_KIND_GPU, G::gpu}});
    case 6:
      return group_by_kind(
          kind, F::frequency,
          {{SENSOR_KIND_CPU, G::cpu}, {SENSOR_KIND_GPU, G::gpu}, {SENSOR_KIND_MEMORY, G::memory}});
    case 7:
      return group_by_kind(kind, F::usage,
                           {{SENSOR_KIND_CPU, G::cpu},
                            {SENSOR_KIND_GPU, G::gpu},
                            {SENSOR_KIND_DRIVE, G::disk},
                            {SENSOR_KIND_MEMORY, G::memory}});
    case 8:
      // The subtype decides here. The memory subtypes apply whatever the kind is, while the bus
      // type and drive flags also need the matching kind.
      switch (reading_subtype) {
        case 4:
        case 5:
        case 6:
          return {G::memory, F::usage};
        case 7:
          return {G::memory, F::frequency};
        case 21:
          // All three conditions must hold; the display name has to confirm the GPU even when the
          // kind already says so.
          if (kind == SENSOR_KIND_GPU && reading_code == 55 &&
              (is_discrete_gpu_name(display) || is_integrated_gpu_name(display)))
            return {G::gpu, F::bus_type};
          return {G::other, F::other};
        case 28:
        case 29:
          return kind == SENSOR_KIND_DRIVE ? std::pair{G::disk, F::smart} : std::pair{G::other, F::other};
        default:
          return {G::other, F::other};
      }
    default:
      return {G::other, F::other};
  }
}

// Walks the indexes and asks for each type at every index, so the lists fill in index order first
// and type order second. Nothing is returned; the results are left in ctx.
void read_sensor_readings(HwinfoPerSensorFn per_sensor_call, HwinfoReadingFn reading_call,
                          std::uint32_t sensor_index, SensorReadContext& ctx) {
  const auto sdk_index = static_cast<std::int32_t>(sensor_index);
  // Called once, before the first reading of this sensor is requested.
  per_sensor_call(sdk_index);
  HwinfoReading record;
  std::uint32_t unanswered = 0;
  // The upper bound is inclusive and ends the loop even if the SDK keeps answering.
  for (std::uint32_t index = 0; index <= MAX_READING_INDEX; ++index) {
    bool answered = false;
    for (std::uint32_t type = 1; type <= READING_TYPE_COUNT; ++type) {
      // The record is reused, so it is cleared before each call; fields the SDK leaves unset would
      // otherwise carry text or codes from the previous reading.
      std::memset(&record, 0, sizeof record);
      if (reading_call(type, sdk_index, index, &record) == 0) continue;
      // Set before the present check: a record that is answered but not present is not stored, yet
      // shows that the index is in use and keeps the scan going.
      answered = true;
      if (record.present == 0) continue;
      process_reading(record, type, index, ctx);
    }
    if (answered) {
      // Only consecutive unanswered indexes count. A gap shorter than EMPTY_INDEX_LIMIT is
      // crossed, and the next answer starts the count afresh.
      unanswered = 0;
    } else if (++unanswered >= EMPTY_INDEX_LIMIT) {
      break;
    }
  }
}

// ---- JSON ----------------------------------------------------------------------

void to_json(Json& j, const SensorValue& v) {
  j = object_with_room(4);
  j["sensorId"] = v.sensorId;
  j["sensorName"] = v.sensorName;
  j["value"] = v.value;
  put_opt(j, "valueStr", v.valueStr);
}

void to_json(Json& j, const FanSensorValue& v) {
  j = object_with_room(4);
  j["sensorId"] = v.sensorId;
  j["sensorName"] = v.sensorName;
  j["displayName"] = v.displayName;
  j["value"] = v.value;
}

// Twelve keys at most, and those without content are missing, so a category with no readings or
// names becomes an empty object.
void to_json(Json& j, const SensorCategory& v) {
  j = object_with_room(12);
  put_opt(j, "name", v.name);
  put_list(j, "names", v.names);
  put_opt(j, "manufacturer", v.manufacturer);
  put_opt(j, "model", v.model);
  put_list(j, "temperature", v.temperature);
  put_list(j, "usage", v.usage);
  put_list(j, "power", v.power);
  put_list(j, "frequency", v.frequency);
  put_list(j, "voltage", v.voltage);
  put_list(j, "fan", v.fan);
  put_opt(j, "busType", v.busType);
  put_list(j, "other", v.other);
}

void to_json(Json& j, const DiskUsageSummary& v) {
  j = object_with_room(2);
  put_opt(j, "totalMb", v.totalMb);
  put_opt(j, "utilization", v.utilization);
}

void to_json(Json& j, const MemorySummary& v) {
  j = object_with_room(3);
  put_opt(j, "usage", v.usage);
  put_opt(j, "usedMb", v.usedMb);
  put_opt(j, "freeMb", v.freeMb);
}

// The shape is fixed: all eleven keys are present, unknown values appear as null, and the three
// lists are written even when empty.
void to_json(Json& j, const StaticHardwareInfo& v) {
  j = object_with_room(11);
  j["os"] = or_null(v.os);
  j["osBuild"] = or_null(v.osBuild);
  j["osArchitecture"] = or_null(v.osArchitecture);
  j["cpu"] = or_null(v.cpu);
  j["cpuCores"] = or_null(v.cpuCores);
  j["cpuLogical"] = or_null(v.cpuLogical);
  j["motherboard"] = or_null(v.motherboard);
  j["memoryAll"] = v.memoryAll;
  j["gpuAll"] = v.gpuAll;
  j["diskAll"] = v.diskAll;
  j["diskTotalMb"] = or_null(v.diskTotalMb);
}

// The sections for cpu, gpu, motherboard, memory, disk and system appear even when they hold
// nothing; cooling is the exception. Each section's reference is finished with before the next key
// is added to j, because growth of the object would invalidate it.
void to_json(Json& j, const HardwareDashboard& v) {
  j = object_with_room(7);
  Json& cpu = j["cpu"] = object_with_room(8);
  put_opt(cpu, "name", v.cpu.name);
  put_opt(cpu, "cores", v.cpu.cores);
  put_opt(cpu, "logical", v.cpu.logical);
  put_opt(cpu, "usage", v.cpu.usage);
  put_opt(cpu, "temperature", v.cpu.temperature);
  put_opt(cpu, "power", v.cpu.power);
  put_opt(cpu, "frequency", v.cpu.frequency);
  put_opt(cpu, "fan", v.cpu.fan);
  Json& gpu = j["gpu"] = object_with_room(6);
  put_opt(gpu, "name", v.gpu.name);
  put_opt(gpu, "bus", v.gpu.bus);
  put_opt(gpu, "usage", v.gpu.usage);
  put_opt(gpu, "temperature", v.gpu.temperature);
  put_opt(gpu, "fan", v.gpu.fan);
  put_opt(gpu, "power", v.gpu.power);
  Json& board = j["motherboard"] = Json::object();
  put_opt(board, "name", v.motherboard.name);
  Json& memory = j["memory"] = object_with_room(5);
  put_opt(memory, "name", v.memory.name);
  put_opt(memory, "usage", v.memory.usage);
  put_opt(memory, "usedGb", v.memory.usedGb);
  put_opt(memory, "freeGb", v.memory.freeGb);
  put_opt(memory, "totalGb", v.memory.totalGb);
  Json& disk = j["disk"] = object_with_room(6);
  put_opt(disk, "name", v.disk.name);
  put_opt(disk, "usage", v.disk.usage);
  put_opt(disk, "usedGb", v.disk.usedGb);
  put_opt(disk, "freeGb", v.disk.freeGb);
  put_opt(disk, "totalGb", v.disk.totalGb);
  put_opt(disk, "temperature", v.disk.temperature);
  // Either fan value is enough to create the section, which then holds just the values that are
  // set.
  if (v.cooling.pumpFan || v.cooling.chassisFan) {
    Json& cooling = j["cooling"] = object_with_room(2);
    put_opt(cooling, "pumpFan", v.cooling.pumpFan);
    put_opt(cooling, "chassisFan", v.cooling.chassisFan);
  }
  Json& system = j["system"] = object_with_room(3);
  put_opt(system, "os", v.system.os);
  put_opt(system, "build", v.system.build);
  put_opt(system, "arch", v.system.arch);
}

void to_json(Json& j, const MetricFans& v) {
  j = object_with_room(2);
  put_list(j, "cpu", v.cpu);
  put_list(j, "gpu", v.gpu);
}

// Ten keys at most. The categories and the dashboard are written in any case; the summary, static
// information, fan metrics and general list appear only with content.
void to_json(Json& j, const HardwareSensorData& v) {
  j = object_with_room(10);
  j["cpu"] = v.cpu;
  j["gpu"] = v.gpu;
  j["motherboard"] = v.motherboard;
  j["memory"] = v.memory;
  j["disk"] = v.disk;
  // One of the three values suffices; those missing are left out by the summary's own to_json.
  if (v.memorySummary.usage || v.memorySummary.usedMb || v.memorySummary.freeMb)
    j["memorySummary"] = v.memorySummary;
  if (v.staticInfo) j["staticInfo"] = *v.staticInfo;
  j["dashboard"] = v.dashboard;
  if (!v.metricFans.cpu.empty() || !v.metricFans.gpu.empty()) j["metricFans"] = v.metricFans;
  put_list(j, "other", v.other);
}

// The cache is created on the first call, which the language makes thread-safe for local statics.
// It is never deleted, so code that runs during program exit can still use it.
Guarded<std::optional<StaticHardwareInfo>>& STATIC_INFO_CACHE() {
  static auto* cache = new Guarded<std::optional<StaticHardwareInfo>>();
  return *cache;
}

// Empties the optional but leaves the guarded object in place, so references obtained from
// STATIC_INFO_CACHE stay valid.
void clear_static_info_cache() {
  (void)STATIC_INFO_CACHE().with([](auto& cached) { cached.reset(); });
}

}  // namespace zl
