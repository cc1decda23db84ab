// The command protocol through the harness's HTTP interface: the same
// answers the page gets in the window.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { callCommand, startHarness } from './harness.mjs'

let harness

const ipc = (command, body) => callCommand(harness.url, command, body)

describe('command protocol over the harness', () => {
  before(async () => {
    harness = await startHarness()
  })
  after(async () => {
    await harness?.stop()
  })

  test('the set-up hook created the default settings file', async () => {
    const text = await readFile(join(harness.installDir, 'config.json'), 'utf8')
    assert.equal(text, '{\n  "Language": "zh-Hans",\n  "ProcessPriority": "high",\n  "StartMinimized": false\n}')
    assert.equal(Buffer.byteLength(text), 83)
  })

  test('settings round trip through their commands', async () => {
    assert.deepEqual(await ipc('write_locale_config', { language: 'en' }), { status: 200, value: null })
    assert.deepEqual(await ipc('read_locale_config'), { status: 200, value: 'en' })
    assert.deepEqual(await ipc('write_start_minimized', { enabled: true }), { status: 200, value: null })
    assert.deepEqual(await ipc('read_start_minimized'), { status: 200, value: true })
    assert.deepEqual(await ipc('read_process_priority'), { status: 200, value: 'high' })
    assert.deepEqual(await ipc('set_process_priority', { priority: 'bogus' }), {
      status: 400,
      value: '无效的进程优先级: bogus（允许: normal, above_normal, high）',
    })
  })

  test('decoding rejections are answered as 400 with their exact text', async () => {
    const cases = [
      ['write_locale_config', {}, 'invalid args `language` for command `write_locale_config`: command write_locale_config missing required key language'],
      ['write_start_minimized', { enabled: 'true' }, 'invalid args `enabled` for command `write_start_minimized`: invalid type: string "true", expected a boolean'],
      ['start_screen_capture_full', { rows: 2.5, cols: 1 }, 'invalid args `rows` for command `start_screen_capture_full`: invalid type: floating point `2.5`, expected u32'],
      ['tft_start_viewport_send', { serialNumber: 'A', intervalMs: -1 }, 'invalid args `intervalMs` for command `tft_start_viewport_send`: invalid value: integer `-1`, expected u64'],
      ['tft_set_native_mp4_crop', { serialNumber: 'A', crop: [1, 2, 3, 4] }, 'invalid args `crop` for command `tft_set_native_mp4_crop`: invalid length 4, expected fewer elements in array'],
      ['tft_set_native_mp4_widget_patches', '{"serialNumber":"A","patches":[{"x":1,"x":2,"y":0,"width":1,"height":1,"rgba":[]}]}', 'invalid args `patches` for command `tft_set_native_mp4_widget_patches`: duplicate field `x`'],
      ['Exit_app', {}, 'Command Exit_app not found'],
      ['exit_app ', {}, 'Command exit_app  not found'],
    ]
    for (const [command, body, text] of cases) {
      assert.deepEqual(await ipc(command, body), { status: 400, value: text }, command)
    }
  })

  test('a raw byte body reaches keyless commands and rejects keyed ones', async () => {
    const post = (command) =>
      fetch(new URL('ipc/' + command, harness.url), {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream' },
        body: new Uint8Array([1, 2, 3]),
      })
    const keyless = await post('get_install_dir')
    assert.equal(keyless.status, 200)
    assert.equal(await keyless.json(), harness.installDir)
    const keyed = await post('tft_read_theme_asset_bytes')
    assert.equal(keyed.status, 400)
    assert.equal(
      await keyed.text(),
      'invalid args `fileName` for command `tft_read_theme_asset_bytes`: command tft_read_theme_asset_bytes expected a value for key fileName but the IPC call used a bytes payload',
    )
  })
})
