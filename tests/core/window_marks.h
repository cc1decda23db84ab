// What the real window's tests put into its page and read from it: the
// title bar's buttons painted in colours a picture finds, and the page's
// word that it is ready.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/spawn.h"
#include "support/desktop_session.h"
#include "support/watched.h"

namespace zl::test {

// The page's own title bar buttons, painted so that a picture shows where they are.
inline const std::array<std::uint8_t, 3> CLOSE_MARK{0xff, 0x00, 0xff};
inline const std::array<std::uint8_t, 3> MINIMIZE_MARK{0x00, 0xff, 0xff};

// Run in every page the window loads: once the shell has booted it paints
// the title bar's buttons in the marks' colours, opens `GOTO` (a route, or
// nothing) and prints "zl-test ready {…}" once its fonts are in: the page's
// size and the middles of the two buttons, in CSS pixels, and its direction.
// A click on a title bar button prints "zl-test clicked <its test id>". On
// the settings page it also prints "zl-test note {…}": the always-on-top
// note, its direction and whether it is cut. The test puts `const GOTO = …`
// in front of it.
inline constexpr const char* PAGE_SCRIPT = R"js(
;(() => {
  if (!location.href.startsWith('zl://localhost/') || window.top !== window) return
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  const note = async () => {
    for (let i = 0; i < 300; ++i) {
      const el = document.querySelector('[data-note="alwaysOnTop"]')
      const sw = document.querySelector('[data-setting="alwaysOnTop"]')
      if (el && sw) {
        el.scrollIntoView({ block: 'center' })
        await document.fonts.ready
        await frames()
        const r = el.getBoundingClientRect()
        const s = sw.getBoundingClientRect()
        const cut = el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1 ||
          r.left < 0 || r.right > innerWidth || r.top < 0 || r.bottom > innerHeight
        console.info('zl-test note ' + JSON.stringify({ text: el.textContent.trim(),
          dir: getComputedStyle(el).direction, cut, belowSwitch: Math.round(r.top - s.bottom) }))
        return
      }
      await new Promise((r) => setTimeout(r, 100))
    }
    console.info('zl-test note {}')
  }
  const ready = async () => {
    if (document.body?.dataset.ready !== '1') return setTimeout(ready, 100)
    const style = document.createElement('style')
    style.textContent =
      '[data-testid="window-close"]{background:#ff00ff!important;transition:none!important}' +
      '[data-testid="window-minimize"]{background:#00ffff!important;transition:none!important}'
    document.head.appendChild(style)
    for (const id of ['window-close', 'window-minimize'])
      document.querySelector(`[data-testid="${id}"]`)?.addEventListener('click',
        () => console.info('zl-test clicked ' + id), { capture: true })
    if (GOTO) location.hash = GOTO
    await document.fonts.ready
    await frames()
    const middle = (id) => {
      const r = document.querySelector(`[data-testid="${id}"]`)?.getBoundingClientRect()
      return r ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null
    }
    console.info('zl-test ready ' + JSON.stringify({ width: innerWidth, height: innerHeight,
      dir: document.documentElement.dir || 'ltr', close: middle('window-close'),
      minimize: middle('window-minimize') }))
    if (GOTO === '#/setting') await note()
  }
  ready()
})()
)js";

// Where a colour covers at least a button's worth of the picture: the middle of it.
inline std::optional<Point> find_mark(const Picture& p, const std::array<std::uint8_t, 3>& colour) {
  long sx = 0, sy = 0, n = 0;
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x)
      if (near_colour(p.at(x, y), colour, 30)) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 100) return std::nullopt;
  return Point{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

}  // namespace zl::test
