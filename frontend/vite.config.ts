/// <reference types="vitest/config" />
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { availableParallelism } from 'node:os'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

const outDir = 'dist'
const here = fileURLToPath(new URL('.', import.meta.url))

// The back-end build embeds dist/ and compares its mtime against this file.
function stamp(): Plugin {
  let dir = ''
  return {
    name: 'zl-stamp',
    apply: 'build',
    configResolved(config) {
      dir = resolve(config.root, config.build.outDir)
    },
    closeBundle() {
      writeFileSync(resolve(dir, '.stamp'), `${new Date().toISOString()}\n`)
    },
  }
}

// The icon sprite's symbols, built from src/icons/icons.json: only the icons
// named there reach the bundle. A name ending in _a.._g takes the filled
// drawing where the icon set has one. A value starting with "./" is a drawing
// of our own under src/icons (the lighting effects), stroked like the set's.
function iconSprite(): Plugin {
  const id = 'virtual:zl-icons'
  const resolved = `\0${id}`
  const root = resolve(here, 'node_modules/@tabler/icons/icons')
  const ownRoot = resolve(here, 'src/icons')
  const table = resolve(here, 'src/icons/icons.json')
  return {
    name: 'zl-icons',
    resolveId: (source) => (source === id ? resolved : null),
    load(loadId) {
      if (loadId !== resolved) return null
      this.addWatchFile(table)
      const names: Record<string, string> = JSON.parse(readFileSync(table, 'utf8'))
      const symbols: Record<string, string> = {}
      for (const [name, icon] of Object.entries(names)) {
        const own = icon.startsWith('./')
        const filled = !own && /_[a-g]$/.test(name) && existsSync(resolve(root, 'filled', `${icon}.svg`))
        const file = own ? resolve(ownRoot, icon) : resolve(root, filled ? 'filled' : 'outline', `${icon}.svg`)
        if (own) this.addWatchFile(file)
        const svg = readFileSync(file, 'utf8')
        const inner = svg
          .replace(/^[\s\S]*?<svg[^>]*>/, '')
          .replace(/<\/svg>\s*$/, '')
          .replace(/<path stroke="none" d="M0 0h24v24H0z" fill="none"\s*\/>/, '')
          .replace(/\s*\n\s*/g, '')
        const paint = filled
          ? 'fill="currentColor"'
          : 'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"'
        symbols[name] = `<symbol id="icon-${name}" viewBox="0 0 24 24" ${paint}>${inner}</symbol>`
      }
      return `/*! Icon drawings: @tabler/icons, MIT licence; lighting effects our own */\nexport default ${JSON.stringify(symbols)}`
    },
  }
}

export default defineConfig({
  // Relative URLs so the page loads under any origin (custom scheme or harness).
  base: './',
  plugins: [vue(), iconSprite(), stamp()],
  build: {
    outDir,
    emptyOutDir: true,
    // The polyfill is an inline script, which the page's CSP forbids.
    modulePreload: { polyfill: false },
    // Served from the executable, never over a network: one large chunk is fine.
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  worker: { format: 'es' },
  test: {
    include: ['src/**/*.test.ts'],
    // Loaded CI machines are slow to start a component test's first render.
    // Tests that load whole pages compile them first; a busy machine is slow at it.
    testTimeout: 90_000,
    hookTimeout: 90_000,
    teardownTimeout: 60_000,
    // Each worker compiles what its files import through this one process:
    // one per core (at most four) keeps a new worker's start within the
    // runner's fixed minute on a busy or two-core machine.
    maxWorkers: Math.min(4, Math.max(1, availableParallelism())),
    environment: 'node',
  },
})
