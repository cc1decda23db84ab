/*
 * Sorts hardware by the wording of its labels: free text from sensors and system queries is
 * lower-cased and searched for fixed words to tell processors, graphics, boards, memory, drives
 * and fans apart. Fan labels are first cut down by fan_label_key to a short key, then scored by
 * classify_fan_label and chassis_fan_score; fan_priority merges those scores and
 * fan_candidate_order sorts by the result. The name rules lean on one another, mostly to turn away
 * text that belongs to another kind of part, so a word added to one rule can change the answers of
 * several. The choose_ functions sit on top and try their sources in a fixed order, through a
 * ReadingFactsTable for readings, before falling back to stored names.
 */
#include "sensors/hardware_names.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "sensors/hardware_summary.h"
#include "sensors/reading_facts.h"

namespace zl {
namespace {

// Compares bytes exactly, so callers pass text already lower-cased, or a word whose case matters;
// an empty word would match everything.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text == w; });
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.starts_with(w); });
}

std::string lower(std::string_view text) { return unicode_lower(text); }
std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Length of the UTF-8 sequence starting with byte c (1 for a stray byte).
std::size_t sequence_length(unsigned char c) {
  // 0xF5 to 0xFF cannot start valid UTF-8; they miss this test and get 1 from the next line, so a
  // scan moves past them a byte at a time.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  // Continuation bytes (0x80 to 0xBF) and the overlong leads 0xC0 and 0xC1 fall through to the
  // length 1 below.
  if (c >= 0xC2) return 2;
  return 1;
}

bool is_space_at(std::string_view text, std::size_t i, std::size_t& len) {
  // Needs i < text.size(). The length is capped at what is left, so a sequence cut off at the end
  // of the text is not read past it; len is set whatever the answer, because callers advance by
  // it.
  len = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
  // Trimming a single character leaves nothing exactly when it is white space, which covers
  // multi-byte blanks as well as ASCII ones.
  return trim_unicode_whitespace(text.substr(i, len)).empty();
}

// The system-fan normal form: lower-cased, trimmed, without white space, '-' and '_'.
std::string normalised_fan_key(std::string_view key) {
  const std::string l = lower(trim_unicode_whitespace(key));
  std::string out;
  for (std::size_t i = 0; i < l.size();) {
    std::size_t len = 1;
    if (is_space_at(l, i, len)) {
      i += len;
      continue;
    }
    // Whole sequences are copied, so multi-byte characters stay intact. "Sys-Fan 2" and "sys_fan2"
    // both end up as "sysfan2".
    if (l[i] != '-' && l[i] != '_') out.append(l, i, len);
    i += len;
  }
  return out;
}

std::string_view after_last_colon(std::string_view name) {
  const auto colon = name.rfind(':');
  // Without a colon the whole name is the answer. The blank that usually follows the colon is
  // kept, so callers trim, and the view lives no longer than the text behind name.
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// ---- word tables ------------------------------------------------------------------

constexpr std::string_view OEM_SYSTEM_WORDS[] = {
    "dell",         "hp ",     " hp",        "hewlett",    "lenovo",    "thinkpad",  "thinkcentre",
    "thinkstation", "ideapad", "ideacentre", "legion",     "optiplex",  "latitude",  "precision",
    "poweredge",    "vostro",  "inspiron",   "xps",        "alienware", "acer",      "aspire",
    "predator",     "swift",   "fujitsu",    "toshiba",    "dynabook",  "microsoft", "surface",
    "huawei",       "honor",   "matebook",   "supermicro", "intel nuc", "nuc ",      "samsung",
    "nec ",         "vaio",    "sony",       "tongfang",   "mechrevo",  "hasee",     "prodesk",
    "elitedesk",    "zbook",   "probook",    "pavilion",   "omen",      "envy",      "expertcenter"};
// Entries are searched as substrings of lower-cased text, so they must be lower case themselves.
// The blank at one end of some short entries keeps them from matching inside longer words. The
// asserted count has to change together with the table.
static_assert(std::size(OEM_SYSTEM_WORDS) == 49);

constexpr std::string_view VIRTUAL_DISPLAY_NAMES[] = {"microsoft remote display",
                                                      "microsoft basic render",
                                                      "virtual display adapter",
                                                      "idd driver",
                                                      "idddevice",
                                                      "orayiddriver",
                                                      "sunlogin",
                                                      "todesk virtual",
                                                      "moonlight",
                                                      "mumu virtual",
                                                      "nox vm",
                                                      "noxplayer",
                                                      "blue stacks",
                                                      "hyper-v video",
                                                      "microsoft hyper-v video",
                                                      "vmware svga",
                                                      "virtualbox graphics",
                                                      "parsec virtual display",
                                                      "splashtop mirror",
                                                      "citrix indirect",
                                                      "rdp indirect",
                                                      "mirror driver",
                                                      "spacedesk",
                                                      "duet display",
                                                      "bluestacks"};
static_assert(std::size(VIRTUAL_DISPLAY_NAMES) == 25);

// An initializer_list can go straight into contains_any, and at namespace scope its backing array
// lives as long as the program. Matching is by substring on lower-cased text, so the blank in "wd
// " matters.
const std::initializer_list<std::string_view> DRIVE_NAME_KEYWORDS = {
    "nvme",       "ssd",     "sa400",    "sa200",           "hdd",
    "hard drive", "samsung", "wd ",      "western digital", "seagate",
    "sandisk",    "foresee", "kingspec", "disk drive"};

// Words at which board_name_from_system_label stops collecting, because they begin the description
// of a memory or load figure and not a part of the board's name.
const std::initializer_list<std::string_view> BOARD_NAME_STOP_WORDS = {
    "virtual", "physical", "memory", "pagefile", "committed", "available", "load", "used"};

}  // namespace

// ---- shared text pieces --------------------------------------------------------------

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  // The words are views into text, which must outlive them. Runs of white space and blanks at
  // either end produce no empty words.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (is_space_at(text, i, len)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs up to the end of the text has no blank after it to close it, so it is added
  // here.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::uint32_t> parse_u32_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would stop quietly at the first non-digit, so the text must be all digits
  // beforehand; one leading '+' has been dropped, and "++5" or "-5" yields nothing.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 4294967295 makes from_chars report an error, and the answer is empty instead of
  // a wrapped value.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> between_first_colons(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first + 1);
  // With no second colon, find returns npos and everything after the first is taken. "System:
  // Board X: Load" gives " Board X", with its blank still in place.
  return rest.substr(0, rest.find(':'));
}

// ---- fans ------------------------------------------------------------------------

std::string fan_label_key(std::string_view name) {
  // part has to be a named string, because words holds views into it until the return.
  const std::string part = lower(trim_unicode_whitespace(after_last_colon(name)));
  const auto words = split_unicode_words(part);
  if (words.empty()) return std::string();
  if (words.size() == 1) return std::string(words[0]);
  const std::string_view w1 = words[words.size() - 1];
  const std::string_view w2 = words[words.size() - 2];
  const std::string pair = fmt::format("{} {}", w2, w1);
  // Two words are kept where the last one alone would lose the meaning: "Chip: CPU Fan" gives "cpu
  // fan" and "Chip: Sys 3" gives "sys 3", while "Chip: Rear Fan" is cut down to "fan".
  if (equals_any(pair, {"system fan", "water pump", "aio pump", "cpu fan", "cpu opt"}) || w2 == "cpu" ||
      ((w2 == "sys" || w2 == "system") && parse_u32_number(w1)))
    return pair;
  if (words.size() >= 3) {
    const std::string triple = fmt::format("{} {}", words[words.size() - 3], pair);
    // Numbered system fans need three words. "System Fan 2" would otherwise end as "2"; "CPU Fan
    // 2" does end as "2", which is why the callers also search the full label.
    if ((triple.starts_with("sys fan ") || triple.starts_with("system fan ")) && parse_u32_number(w1))
      return triple;
  }
  return std::string(w1);
}

bool is_pump_label(std::string_view name) {
  // Searches the whole label and not just the key. Most other fan rules ask this first, so a pump
  // whose label also mentions the CPU is not taken for a CPU fan.
  return contains_any(lower(name), {"pump", "aio", "water", "liquid"});
}

bool is_cpu_fan_label(std::string_view name) {
  if (is_pump_label(name)) return false;
  // A bare "CPU" may just as well name a temperature or a load, so it counts as a fan only when
  // the label comes from a monitoring chip.
  if (is_superio_chip_name(name) && fan_label_key(name) == "cpu") return true;
  return contains_any(lower(name),
                      {"cpu_opt", "cpuopt", "cpu fan", "cpu_fan", "cpufanin", "optfanin", "processor fan"});
}

bool is_system_fan_label(std::string_view name) {
  const std::string k = fan_label_key(name);
  const std::string l = lower(name);
  // A key that mentions the CPU rules out a system fan before the looser searches of the full
  // label below can accept it.
  if (contains(k, "cpu")) return false;
  if (contains_any(l, {"cpu_opt", "cpuopt"})) return false;
  // Tests whether there is a number, not its value: a bare "system" or "fan" gives 0 and still
  // counts.
  if (is_superio_chip_name(name) && system_fan_number(k)) return true;
  if (contains_any(l, {"sysfanin", "sys fan", "system fan"})) return true;
  if (k == "system") return true;
  if (contains_any(l, {"cha_fan", "chassis fan", "case fan"})) return true;
  if (k.starts_with("sys fan")) return true;
  return contains(k, "fan") && contains_any(k, {"chassis", "case"});
}

std::int32_t classify_fan_label(std::string_view name) {
  // Scores how surely a label means the CPU fan, from 100 down, with -1 for no match. The first
  // matching test decides, so the order of the lines is part of the rule: exclusions first, then
  // exact forms, then looser ones.
  if (is_pump_label(name)) return -1;
  const std::string k = fan_label_key(name);
  const std::string l = lower(name);
  if (contains_any(k, {"pump", "aio", "water", "liquid", "chassis", "case fan", "sys fan", "system fan"}))
    return -1;
  if (contains_any(k, {"rear", "front", "cha fan"}) && !contains(k, "cpu")) return -1;
  if (contains(l, "cpufanin")) return 95;
  // Uses the full label because the key has lost too much: for "CPU Fan 2" the key is just "2",
  // yet the label still earns 92 here.
  if (contains_any(l, {"optfanin", "cpuoptin", "auxfanin", "cpufanin1", "cpu_fan2", "cpu fan 2"})) return 92;
  if (k == "cpu fan" || k == "cpu_fan") return 100;
  if (k.starts_with("cpu fan")) return 90;
  if (contains(k, "cpu") && contains(k, "opt")) return 88;
  if (contains_any(l, {"cpuopt", "cpu opt", "cpu_opt", "opt fan"})) return 88;
  if (contains(k, "processor fan")) return 85;
  if (contains(k, "cpu") && contains(k, "fan")) return 80;
  if (contains(k, "cpufan")) return 75;
  // A weak score that keeps such case fans as possible candidates; it lies below the 50 that
  // is_board_fan_reading asks for.
  if (contains_any(l, {"sysfanin", "cha_fan", "chassis fan"}) && !contains(k, "cpu")) return 15;
  // Has to come before the general "cpu" test, which would give 50 to a bare "cpu" that did not
  // come from a monitoring chip. A key such as "cpu 1" passes on and does get 50.
  if (k == "cpu") return is_superio_chip_name(name) ? 85 : -1;
  if (contains(k, "cpu")) return 50;
  return -1;
}

std::int32_t chassis_fan_score(std::string_view name) {
  if (!is_system_fan_label(name)) return -1;
  const std::string k = fan_label_key(name);
  // Labels naming the case rank above "sys" ones, and those above labels that is_system_fan_label
  // accepted on other grounds.
  if (contains_any(k, {"chassis", "case"})) return 90;
  if (contains(k, "sys")) return 80;
  return 70;
}

std::optional<std::uint32_t> system_fan_number(std::string_view key) {
  const std::string n = normalised_fan_key(key);
  for (std::string_view prefix : {"system", "sysfan", "sys", "fan", "pwm"}) {
    if (!std::string_view(n).starts_with(prefix)) continue;
    // A prefix without digits counts as number 0, so 0 means "unnumbered" as well as a literal 0.
    // "sys fan 2" becomes "sysfan2" and gives 2; an unknown prefix gives nothing.
    if (n.size() == prefix.size()) return 0;
    if (auto number = parse_u32_number(std::string_view(n).substr(prefix.size()))) return number;
  }
  return std::nullopt;
}

std::int32_t fan_priority(std::string_view name, bool from_cpu_fan_list) {
  // Pumps must be answered first, since classify_fan_label and chassis_fan_score both give them
  // -1.
  if (is_pump_label(name)) return 100;
  std::int32_t c = classify_fan_label(name);
  // A reading already filed as a CPU fan keeps a small positive score even when its label says
  // nothing, so it is not dropped by the -1 at the end.
  if (c < 0) c = from_cpu_fan_list || is_cpu_fan_label(name) ? 20 : -1;
  const std::int32_t s = chassis_fan_score(name);
  std::int32_t b = -1;
  if (is_superio_chip_name(name)) {
    const std::string k = fan_label_key(name);
    if (k == "cpu") {
      b = 85;
    } else if (equals_any(k, {"system", "sys fan", "system fan"})) {
      b = 75;
    } else if (auto n = system_fan_number(k)) {
      const std::int64_t base = normalised_fan_key(k).starts_with("sys") ? 82 : 76;
      // Lower numbers rank higher, two points a step, never below 68: "sysfan3" gives 82 - 2 * 2 =
      // 78. The sum is done in 64 bits because the number can be as large as 4294967295.
      b = static_cast<std::int32_t>(*n == 0 ? base
                                            : std::max<std::int64_t>(68, base - 2 * (std::int64_t{*n} - 1)));
    }
  }
  const std::int32_t r = std::max({c, s, b});
  // The strongest score wins, and any match at all is raised to 50: a lone 15 or 20 becomes 50,
  // while three times -1 stays -1.
  return r < 0 ? -1 : std::max(r, 50);
}

bool is_board_fan_reading(const SensorValue& entry) {
  const std::string_view name = entry.sensorName;
  if (is_pump_label(name)) return false;
  // Keys such as "system" hold no fan word, so chip readings are accepted here before the word
  // test below would refuse them.
  if (is_superio_chip_name(name) && system_fan_number(fan_label_key(name))) return true;
  const std::string l = lower(name);
  if (!contains_any(l, {"fan", "rpm", "fanin", "cpu_opt", "cpuopt", "cpufan", "optfan"})) return false;
  if (contains_any(
          l, {"nuvoton", "nct6", "nct5", "ite ", "it86", "it87", "fintek", "winbond", "sysfan", "superio"}))
    return true;
  return classify_fan_label(name) >= 50;
}

// ---- ordering ----------------------------------------------------------------------

std::uint32_t gpu_name_rank(std::string_view name) {
  const std::string l = lower(name);
  // Lower ranks sort first: dedicated cards, then the built-in families, with unrecognised names
  // at 3 ahead of a plain "intel" at 4. The "intel" test must stay last of its group, as it
  // matches the narrower ones too.
  if (contains_any(l, {"nvidia", "geforce", "rtx", "gtx", "quadro", "tesla", "radeon", "rx "})) return 0;
  if (contains(l, "intel arc")) return 1;
  if (contains(l, "intel") && contains_any(l, {"iris", "uhd", "hd graphics"})) return 2;
  if (contains(l, "intel")) return 4;
  return 3;
}

std::vector<std::string> sort_gpu_names(std::vector<std::string> names) {
  // Names that clearly belong to a virtual display, a processor, a drive or a network adapter are
  // dropped before ranking, so the first entry left can serve as the main graphics name.
  std::erase_if(names, [](const std::string& n) {
    return trim_unicode_whitespace(n).empty() || is_virtual_display_name(n) || is_plain_cpu_name(n) ||
           match_drive_name(n) || is_network_sensor(n);
  });
  if (names.size() >= 2) {
    std::vector<std::pair<std::uint32_t, std::string>> ranked;
    ranked.reserve(names.size());
    // Moving n in the same call is fine: std::move is a mere cast, and the string is emptied when
    // the pair is built, after gpu_name_rank has returned.
    for (std::string& n : names) ranked.emplace_back(gpu_name_rank(n), std::move(n));
    // Pairs compare by rank and then by text, so names of equal rank come out in byte order
    // whatever order they arrived in.
    std::stable_sort(ranked.begin(), ranked.end());
    names.clear();
    for (auto& [rank, n] : ranked) names.push_back(std::move(n));
  }
  // std::unique removes neighbours only. The sort has put equal names side by side, as equal text
  // has equal rank; names differing in case both stay.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool match_drive_name(std::string_view name) {
  // Asked before the keywords, so a network adapter whose name happens to contain one of them is
  // not listed as a drive.
  if (is_network_sensor(name)) return false;
  if (contains_any(lower(name), DRIVE_NAME_KEYWORDS)) return true;
  return is_drive_health_sensor(name);
}

bool is_drive_temperature_label(std::string_view name) {
  const std::string l = lower(name);
  // The dotted health-sensor prefix names a drive as well as the plain one.
  return contains_any(l, {"smart", "s.m.a.r.t."}) && contains(l, "drive") && contains(l, "temp");
}

bool fan_candidate_order(const FanCandidate& a, const FanCandidate& b) {
  // Highest priority first, ties by display name. Both comparisons are strict, as std::sort
  // requires: two equal candidates give false either way round.
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.fan.displayName < b.fan.displayName;
}

// ---- names -------------------------------------------------------------------------

bool match_cpu_name(std::string_view text) {
  // Turns away text that another rule claims, since words like "gold" and "silver" are not special
  // to processors. The calls run one way, from here to is_board_name, is_memory_module_name and
  // match_drive_name; a call back up that chain would recurse without end.
  if (is_prebuilt_system_name(text) || is_board_name(text) || is_memory_module_name(text) ||
      match_drive_name(text) || is_network_sensor(text))
    return false;
  const std::string l = lower(text);
  if (contains_any(l, {"ryzen", "threadripper", "xeon", "epyc", "athlon", "silver", "gold", "snapdragon"}))
    return true;
  if (contains(l, "intel")) return contains_any(l, {"core", "celeron", "pentium", "atom", "processor"});
  // The blank before the model number ties it to the start of a word, so "m1" inside a longer word
  // does not count.
  if (contains(l, "apple")) return contains_any(l, {" m1", " m2", " m3", " m4"});
  return false;
}

bool is_plain_cpu_name(std::string_view text) {
  // A processor name that also mentions its built-in graphics is not plain, so is_gpu_name and
  // sort_gpu_names do not discard it on this ground.
  return match_cpu_name(text) && !contains(lower(text), "graphics");
}

bool is_gpu_name(std::string_view model) {
  if (is_plain_cpu_name(model) || is_network_sensor(model) || is_virtual_display_name(model)) return false;
  const std::string l = lower(model);
  // Chipset parts are refused before the graphics words are tried, because those are short
  // substrings such as "arc" that could turn up in a chipset's name.
  if (contains_any(l, {"pch", "platform controller", "lpss", "intel(r) pch", "i/o thermal"})) return false;
  if (contains_any(l, {"nvidia", "geforce", "radeon", "quadro", "arc", "graphics", "uhd", "iris"}))
    return true;
  if (contains(l, "rx")) return !contains(l, "chipset");
  return false;
}

bool is_gpu_text(std::string_view text) {
  const std::string l = lower(text);
  if (contains_any(l, {"dgpu", "igpu", "geforce", "radeon", "quadro", "gpu fan", "gpu temperature",
                       "gpu clock", "gpu core", "gpu power", "gpu hot", "gpu memory"}))
    return true;
  // These two model prefixes need a second hint: "RTX 4070" alone gives false, "RTX 4070 Gaming"
  // gives true.
  if (contains(l, "rtx") && contains_any(l, {"gpu", "gaming"})) return true;
  return contains(l, "gtx") && contains_any(l, {"gpu", "gaming"});
}

bool is_virtual_display_name(std::string_view text) {
  const std::string l = lower(text);
  return std::any_of(std::begin(VIRTUAL_DISPLAY_NAMES), std::end(VIRTUAL_DISPLAY_NAMES),
                     [&](std::string_view n) { return contains(l, trim_unicode_whitespace(n)); });
}

bool is_memory_module_name(std::string_view text) {
  // Some makers sell both drives and memory under one name, so drive wording is checked first and
  // wins.
  if (match_drive_name(text) || is_drive_health_sensor(text)) return false;
  return contains_any(lower(text), {"corsair", "g.skill", "ddr3", "ddr4", "ddr5", "dimm", "sodimm", "kvr",
                                    "cmk", "kingston"});
}

bool is_memory_name(std::string_view model) {
  const std::string u = ascii_upper(trim_unicode_whitespace(model));
  // The size test guarantees at least one character after the dash, so all_of never passes on an
  // empty tail. "DDR4-3200" is refused, while "DDR4-3200 DIMM" goes on to the tests below.
  if (u.size() > 5 && starts_with_any(u, {"DDR3-", "DDR4-", "DDR5-"}) &&
      std::all_of(u.begin() + 5, u.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;  // a bare speed grade
  if (match_drive_name(model) || is_board_name(model)) return false;
  if (is_memory_module_name(model)) return true;
  return contains_any(lower(model), {"dimm", "sodimm", "kvr", "fury", "vengeance", "ballistix", "kingston"});
}

std::optional<std::string> memory_name_from_sensor_name(std::string_view name) {
  // The hint may stand anywhere in the label, but the name returned is the part after the last
  // colon, which need not look like a module itself.
  if (!contains_any(lower(name), {"dimm", "spd", "memory module", "sodimm"})) return std::nullopt;
  std::string p = trimmed(after_last_colon(name));
  if (is_memory_module_name(p)) return p;
  if (!p.empty() && !match_drive_name(p)) return p;
  return std::nullopt;
}

// Without a parenthesis find returns npos and the whole text is kept; a text that opens with one
// gives an empty string.
std::string board_text_before_paren(std::string_view text) { return trimmed(text.substr(0, text.find('('))); }

bool is_oem_system_name(std::string_view text) {
  const std::string l = lower(board_text_before_paren(text));
  return std::any_of(std::begin(OEM_SYSTEM_WORDS), std::end(OEM_SYSTEM_WORDS),
                     [&](std::string_view w) { return contains(l, w); });
}

bool is_board_name(std::string_view text) {
  const std::string c = board_text_before_paren(text);
  if (c.empty()) return false;
  // The graphics tests see the full text as well, since the part in parentheses may be what gives
  // a card away. The drive and memory tests must precede the system-maker test below, because a
  // maker's name can appear in both kinds of label.
  if (is_gpu_text(text) || is_gpu_text(c) || is_discrete_gpu_name(text) || is_integrated_gpu_name(text) ||
      is_network_sensor(c) || is_memory_module_name(c) || match_drive_name(c))
    return false;
  const std::string l = lower(c);
  const bool oem = is_oem_system_name(c);
  // A chipset name is no board, unless a system maker is named too; such text is accepted by the
  // next line.
  if (contains_any(l, {"pch", "platform controller"}) && !oem) return false;
  if (oem) return true;
  return contains_any(
      l, {"h470",    "h510",        "b660",      "b760",     "z690",   "z790",       "z890",     "b850",
          "x670",    "motherboard", "mainboard", "ond",      "asus",   "msi",        "gigabyte", "asrock",
          "founder", "fdp",         "biostar",   "colorful", "maxsun", "minisforum", "beelink",  "chuanqi"});
}

bool is_better_board_name(std::string_view candidate, std::string_view current) {
  // Graphics text never replaces a name and always gives way to one. Otherwise more text wins, and
  // a tie keeps the current name, so repeated comparisons settle.
  if (is_gpu_text(candidate)) return false;
  if (is_gpu_text(current)) return true;
  if (is_oem_system_name(candidate))
    return split_unicode_words(candidate).size() > split_unicode_words(current).size() ||
           candidate.size() > current.size();
  return candidate.size() > current.size();
}

bool is_prebuilt_system_name(std::string_view text) {
  const std::string s = lower(strip_system_prefix(text));
  // strip_system_prefix has already removed the exact spelling "System:", so what is caught here
  // is a prefix in another case or a second one behind it.
  if (s.size() >= 7 && s.starts_with("system:")) return true;
  return contains_any(s, {"th gen intel", "th gen amd", "ibuypower", "cyberpower", "skytech"});
}

std::string strip_microsoft_prefix(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.starts_with("Microsoft ")) return trimmed(t.substr(10));
  // The same prefix followed by a no-break space, which takes two bytes in UTF-8: 9 + 2 = 11.
  if (t.starts_with("Microsoft\xC2\xA0")) return trimmed(t.substr(11));
  return trimmed(text);
}

std::string strip_system_prefix(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.starts_with("System:")) return trimmed(t.substr(7));
  // The full-width colon U+FF1A takes three bytes, hence 6 + 3 = 9.
  if (t.starts_with("System\xEF\xBC\x9A")) return trimmed(t.substr(9));
  return trimmed(text);
}

std::optional<std::string> board_name_from_sensor_name(std::string_view name) {
  std::string c = board_text_before_paren(name);
  std::string_view rest = c;
  if (rest.starts_with("System:") || rest.starts_with("system:")) rest.remove_prefix(7);
  std::string t = trimmed(rest);
  // "System: Board X (chip)" gives "Board X". Text that names just the monitoring chip says
  // nothing about the board and is refused.
  if (t.empty() || is_bare_superio_name(t)) return std::nullopt;
  return t;
}

bool is_bare_superio_name(std::string_view text) {
  const std::string l = lower(text);
  if (contains_any(l, {"nuvoton", "fintek", "winbond", "ite "}))
    return !contains(l, "motherboard") && !contains(l, "mainboard");
  return false;
}

void push_unique_name(std::vector<std::string>& list, std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return;
  // The first spelling stays: a later copy that differs in ASCII case or outer blanks is ignored.
  // Each call scans the whole list, which suits the short lists of names.
  if (std::any_of(list.begin(), list.end(), [&](const std::string& n) { return ascii_iequals(n, t); }))
    return;
  list.emplace_back(t);
}

// ---- name helpers ------------------------------------------------------------------

std::optional<std::string> choose_cpu_name(const HardwareSensorData& data, const StaticHardwareInfo& info) {
  // For callers without a table of their own: the facts worked out here last for this one call.
  // The board and memory versions do the same.
  ReadingFactsTable facts;
  return choose_cpu_name(data, info, facts);
}

std::optional<std::string> choose_cpu_name(const HardwareSensorData& data, const StaticHardwareInfo& info,
                                           ReadingFactsTable& facts) {
  // A name taken from a live reading beats the stored ones, and the lists are tried in this order,
  // so the first usage reading that yields a name decides.
  for (const auto* list : {&data.cpu.usage, &data.cpu.frequency, &data.cpu.temperature, &data.cpu.power})
    for (const SensorValue& e : *list)
      if (const auto& c = facts.of(e).cpu_name()) return c;
  if (data.cpu.name && match_cpu_name(*data.cpu.name)) return data.cpu.name;
  if (info.cpu && match_cpu_name(*info.cpu)) return info.cpu;
  return std::nullopt;
}

std::optional<std::string> choose_board_name(const HardwareSensorData& data, const StaticHardwareInfo& info) {
  ReadingFactsTable facts;
  return choose_board_name(data, info, facts);
}

std::optional<std::string> choose_board_name(const HardwareSensorData& data, const StaticHardwareInfo& info,
                                             ReadingFactsTable& facts) {
  std::optional<std::string> best;
  int best_score = 0;
  for (const auto* list : {&data.motherboard.temperature, &data.motherboard.voltage, &data.motherboard.fan,
                           &data.cpu.fan, &data.other}) {
    for (const SensorValue& e : *list) {
      for (const auto& [name, score] : facts.of(e).board_offers()) {
        // Only a strictly higher score replaces the best offer, so among equals the earliest list
        // and reading win. The first offer is taken whatever its score.
        if (!best || score > best_score) {
          best = name;
          best_score = score;
        }
      }
    }
  }
  if (best) return best;
  // The stored names carry no score, so they must pass all three name rules before they can stand
  // in for a missing offer.
  const auto passes = [](const std::optional<std::string>& n) {
    return n && !is_bare_superio_name(*n) && !is_prebuilt_system_name(*n) && is_board_name(*n);
  };
  if (passes(data.motherboard.name)) return data.motherboard.name;
  if (passes(info.motherboard)) return info.motherboard;
  return std::nullopt;
}

std::optional<std::string> choose_memory_name(const HardwareSensorData& data,
                                              const std::vector<std::string>& names) {
  ReadingFactsTable facts;
  return choose_memory_name(data, names, facts);
}

std::optional<std::string> choose_memory_name(const HardwareSensorData& data,
                                              const std::vector<std::string>& names,
                                              ReadingFactsTable& facts) {
  // Names given by the caller come before those collected in data, and both before names drawn
  // from readings; the module list is the last resort.
  for (const auto* list : {&names, &data.memory.names})
    for (const std::string& n : *list)
      if (is_memory_name(n)) return n;
  for (const auto* list : {&data.memory.other, &data.other})
    for (const SensorValue& e : *list)
      if (const auto& c = facts.of(e).memory_name()) return c;
  const std::vector<std::string>& modules = memory_module_names();
  if (!modules.empty()) return modules.front();
  return std::nullopt;
}

std::optional<std::string> board_name_from_system_label(std::string_view name) {
  if (!lower(name).starts_with("system:")) return std::nullopt;
  const auto part = between_first_colons(name);
  if (!part) return std::nullopt;
  std::string joined;
  for (std::string_view word : split_unicode_words(trim_unicode_whitespace(*part))) {
    // Stops at the first word containing a stop word: "System: Board X Virtual Memory: Load" gives
    // "Board X". If the very first word stops it, the result is empty and no name is returned.
    if (contains_any(lower(word), BOARD_NAME_STOP_WORDS)) break;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string result = trimmed(joined);
  if (result.empty() || is_bare_superio_name(result)) return std::nullopt;
  return result;
}

std::optional<std::string> drive_name_from_label(std::string_view name) {
  if (!is_drive_health_sensor(name)) return std::nullopt;
  const auto part = between_first_colons(name);
  if (!part) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(*part);
  // Cuts off whatever follows an opening parenthesis: "Drive: Disk A (123): Temperature" gives
  // "Disk A".
  std::string result = trimmed(t.substr(0, t.find('(')));
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> clean_os_name(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(strip_system_prefix(strip_microsoft_prefix(*text)));
  // A text that held nothing but a prefix counts as no name at all, so callers need not test for
  // an empty string.
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_core_thread(std::string_view name) {
  constexpr std::string_view SEP = " Core ";
  std::vector<std::string_view> pieces;
  // Splits at every " Core ", blanks and case included. For "CPU Core 3 T1 Usage" the pieces are
  // "CPU" and "3 T1 Usage", and the result is core 3, thread 1.
  for (std::size_t at = 0;;) {
    const auto hit = name.find(SEP, at);
    pieces.push_back(name.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    at = hit + SEP.size();
  }
  const auto read_i32 = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::int32_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    // Callers pass digits only, so v is not negative and the cast keeps its value; anything above
    // 2147483647 was refused just before.
    return static_cast<std::uint32_t>(v);
  };
  const auto digit_count = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
  };
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::string_view piece = pieces[p];
    const std::size_t n = digit_count(piece);
    // A piece without a leading number is skipped, and so is one with no 'T' after its number; a
    // later piece may still fit. A number too large, or a 'T' without digits, ends the search with
    // no result.
    if (n == 0) continue;
    const auto core = read_i32(piece.substr(0, n));
    if (!core) return std::nullopt;
    // The character after the digits goes with them; step over a whole
    // UTF-8 sequence so the rest stays valid text.
    std::size_t skip = n;
    if (skip < piece.size())
      skip += std::min(sequence_length(static_cast<unsigned char>(piece[skip])), piece.size() - skip);
    const std::string_view rest = trim_unicode_whitespace(piece.substr(skip));
    if (rest.empty() || rest.front() != 'T') continue;
    const std::string_view after = rest.substr(1);
    const std::size_t m = digit_count(after);
    if (m == 0) return std::nullopt;
    const auto thread = read_i32(after.substr(0, m));
    if (!thread) return std::nullopt;
    return std::pair{*core, *thread};
  }
  return std::nullopt;
}

bool is_fan_reading_id(std::string_view id) {
  const std::string_view t = trim_unicode_whitespace(id);
  std::size_t at = 0;
  std::string_view third;
  for (int piece = 0; piece < 3; ++piece) {
    const auto end = t.find('_', at);
    // At least three pieces are needed, so two underscores must be present; anything after a third
    // one is ignored.
    if (piece < 2 && end == std::string_view::npos) return false;
    if (piece == 2) third = t.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // After the third piece end may be npos, which wraps at to 0, but the loop ends there and at
    // is not used again.
    at = end + 1;
  }
  if (third.size() < 2 || third.front() != 'T') return false;
  std::string_view digits = third.substr(1);
  // from_chars does not accept a leading '+', so one is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int32_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The third piece must be 'T' and the number 3 with nothing behind it: "a_b_T3" and "a_b_T03_x"
  // pass, "a_b_T30" and "a_b_T3x" do not.
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty() && v == 3;
}

}  // namespace zl
