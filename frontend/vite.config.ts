/// <reference types="vitest/config" />
import { writeFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

const outDir = 'dist'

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

export default defineConfig({
  // Relative URLs so the page loads under any origin (custom scheme or harness).
  base: './',
  plugins: [vue(), stamp()],
  build: {
    outDir,
    emptyOutDir: true,
    // The polyfill is an inline script, which the page's CSP forbids.
    modulePreload: { polyfill: false },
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
    environment: 'node',
  },
})
