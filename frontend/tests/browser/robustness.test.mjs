// What the back end makes of a damaged settings file, an import killed on
// the way and calls larger than any real one, through the harness's HTTP
// interface (the same command road the window uses).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { callCommand, startHarness } from './harness.mjs'

const DEFAULT_CONFIG = '{\n  "Language": "zh-Hans",\n  "ProcessPriority": "high",\n  "StartMinimized": false\n}'
const MIB = 1024 * 1024
// A temporary of a whole-file write: ".<name>.<pid>-<n>.part".
const TEMPORARY = /^\..+\.\d+-\d+\.part$/

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex')

describe('a damaged settings file', () => {
  const cases = [
    { what: 'truncated', bytes: Buffer.from('{\n  "Language": "en",\n  "ProcessPri'), damaged: true },
    { what: 'not JSON', bytes: Buffer.from('Language=en\r\nStartMinimized=true\r\n'), damaged: true },
    { what: 'not UTF-8', bytes: Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x7d]), damaged: true },
    { what: 'marked with a byte-order mark', bytes: Buffer.from('\ufeff{"Language":"en","StartMinimized":true}'), damaged: false },
  ]
  for (const c of cases) {
    test(`${c.what}: the app starts on ${c.damaged ? 'defaults, the file kept beside' : 'its values'}`, async () => {
      const harness = await startHarness({ prepare: (dir) => writeFile(join(dir, 'config.json'), c.bytes) })
      try {
        // The page asks for the language first thing.
        const language = await callCommand(harness.url, 'read_locale_config')
        assert.deepEqual(language, { status: 200, value: c.damaged ? 'zh-Hans' : 'en' })
        const kept = (await readdir(harness.installDir)).filter((n) => n.startsWith('config.json.damaged-'))
        if (c.damaged) {
          assert.equal(await readFile(join(harness.installDir, 'config.json'), 'utf8'), DEFAULT_CONFIG)
          assert.equal(kept.length, 1, kept.join())
          assert.deepEqual(await readFile(join(harness.installDir, kept[0])), c.bytes)
        } else {
          assert.deepEqual(kept, [])
          assert.deepEqual(await callCommand(harness.url, 'read_start_minimized'), { status: 200, value: true })
        }
      } finally {
        await harness.stop()
      }
    })
  }
})

describe('an import killed on the way', () => {
  let dir
  let source
  let digest
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'zl-killed-import-'))
    // A picture by its first bytes, large enough to be caught mid-copy.
    source = join(dir, 'big.png')
    const bytes = Buffer.alloc(96 * MIB)
    for (let i = 0; i < bytes.length; i += 4096) bytes.writeUInt32LE((i * 2654435761) >>> 0, i)
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(bytes)
    await writeFile(source, bytes)
    digest = sha(bytes)
  })
  after(async () => {
    await rm(dir, { recursive: true, force: true })
  })

  test('leaves no theme file or a whole one, and the next start no temporary', async () => {
    const install = join(dir, 'install')
    const themes = join(install, 'resources', 'user-themes')
    await rm(install, { recursive: true, force: true })
    await mkdir(install, { recursive: true })
    // Killed at once, while the copy runs, and once it has answered.
    const moments = [0, 5, 20, 50, 100, 200, 400, 'answered']
    for (const moment of moments) {
      const harness = await startHarness({ installDir: install })
      const call = callCommand(harness.url, 'tft_import_theme_asset', { sourcePath: source }).catch(() => null)
      if (moment === 'answered') assert.equal((await call)?.status, 200)
      else await new Promise((r) => setTimeout(r, moment))
      await harness.kill()
      await call
      for (const name of await readdir(themes).catch(() => [])) {
        if (!name.startsWith('user-')) continue
        const bytes = await readFile(join(themes, name))
        assert.equal(bytes.length === 0 ? 'empty' : sha(bytes), digest, `${name} after a kill at ${moment}`)
      }
    }
    // A start after the last kill sweeps what the killed writers left.
    const harness = await startHarness({ installDir: install })
    try {
      const left = (await readdir(themes)).filter((n) => TEMPORARY.test(n))
      assert.deepEqual(left, [])
      const whole = (await readdir(themes)).filter((n) => n.startsWith('user-'))
      assert.ok(whole.length >= 1, 'the answered import is there')
    } finally {
      await harness.stop()
    }
  })
})

describe('calls larger than any real one', () => {
  let harness
  before(async () => {
    harness = await startHarness()
    await callCommand(harness.url, 'write_locale_config', { language: 'en' })
  })
  after(async () => {
    await harness?.stop()
  })

  const post = (command, body, headers) =>
    fetch(new URL('ipc/' + command, harness.url), { method: 'POST', headers, body, duplex: 'half' }).then(
      async (res) => ({ status: res.status, text: await res.text() }),
    )
  const config = () => readFile(join(harness.installDir, 'config.json'), 'utf8')

  test('bodies beyond the limits are refused before they are read, and nothing changes', async () => {
    const language = (n) => JSON.stringify({ language: 'x'.repeat(n) })
    const json = { 'Content-Type': 'application/json' }
    const binary = { 'Content-Type': 'application/octet-stream' }
    // A body sent in pieces, without a length.
    const chunked = (total) =>
      new ReadableStream({
        start(controller) {
          for (let sent = 0; sent < total; sent += MIB) controller.enqueue(new Uint8Array(Math.min(MIB, total - sent)))
          controller.close()
        },
      })
    const before = await config()
    const cases = [
      ['write_locale_config', language(9 * MIB), json, 413, 'IPC body too large: at most 8388608 bytes for a JSON body'],
      ['zl_echo_bytes', new Uint8Array(4 * MIB + 1), binary, 413, 'IPC body too large: at most 4194304 bytes for a binary body'],
      ['zl_echo_bytes', chunked(5 * MIB), binary, 413, 'IPC body too large: at most 4194304 bytes for a binary body'],
      [
        'zl_echo_bytes',
        new Uint8Array(1),
        { ...binary, 'X-ZL-Binary-Key': 'bytes', 'X-ZL-Args': encodeURIComponent(JSON.stringify({ label: 'x'.repeat(50_000) })) },
        400,
        'IPC arguments too large: at most 49152 bytes beside a binary body',
      ],
      [
        'write_locale_config',
        language(129),
        json,
        400,
        'invalid args `language` for command `write_locale_config`: invalid length 129, expected a string of at most 128 bytes',
      ],
      [
        'tft_import_theme_asset',
        JSON.stringify({ sourcePath: '/' + 'a'.repeat(5000) }),
        json,
        400,
        'invalid args `sourcePath` for command `tft_import_theme_asset`: invalid length 5001, expected a path of at most 4095 bytes',
      ],
    ]
    for (const [command, body, headers, status, text] of cases) {
      assert.deepEqual(await post(command, body, headers), { status, text }, `${command} ${text}`)
    }
    assert.equal(await config(), before)
    // The harness goes on answering.
    assert.deepEqual(await callCommand(harness.url, 'read_locale_config'), { status: 200, value: 'en' })
  })

  test('the largest real calls pass', async () => {
    // A full screen of widget pixels, as raw bytes and in pieces; a language tag at the limit.
    const pixels = new Uint8Array(640 * 480 * 4).fill(7)
    const inPieces = new ReadableStream({
      start(controller) {
        for (let at = 0; at < pixels.length; at += 65536) controller.enqueue(pixels.subarray(at, at + 65536))
        controller.close()
      },
    })
    for (const body of [pixels, inPieces]) {
      const echo = await post('zl_echo_bytes', body, { 'Content-Type': 'application/octet-stream' })
      assert.equal(echo.status, 200)
      assert.deepEqual(JSON.parse(echo.text), { label: '', length: pixels.length, checksum: pixels.length * 7 })
    }
    assert.deepEqual(await callCommand(harness.url, 'write_locale_config', { language: 'l'.repeat(128) }), {
      status: 200,
      value: null,
    })
    assert.ok((await config()).includes('l'.repeat(128)))
    const size = (await stat(join(harness.installDir, 'config.json'))).size
    assert.ok(size < 512, `config.json is ${size} bytes`)
  })
})
