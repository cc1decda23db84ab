// Device, sensor and sampling commands through the harness, against the
// simulated bus and the stand-in sensor library.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { callCommand, copyResources, startHarness } from './harness.mjs'

const KEY = 'USB\\VID_33C3&PID_3064\\TFT0001'

let harness

const ipc = (command, body) => callCommand(harness.url, command, body)

describe('devices, sensors and sampling over the harness', () => {
  before(async () => {
    harness = await startHarness({
      extraArgs: (dir) => ['--devices', join(dir, 'devices.json')],
      async prepare(dir) {
        await copyResources(dir, ['HWINFO'])
        const devices = [
          { kind: 'winusb', vendorId: 0x33c3, productId: 0x3064, serial: 'TFT0001', product: 'TFT Screen' },
          { kind: 'hid', vendorId: 0xf799, productId: 0x4707, serial: 'D1', product: 'Display', usagePage: 0xff00, usage: 1 },
          { kind: 'hid', vendorId: 0xf799, productId: 0x470a, serial: 'K1', product: 'Keys', usagePage: 1, usage: 6 },
        ]
        await writeFile(join(dir, 'devices.json'), JSON.stringify(devices))
      },
    })
  })
  after(async () => {
    await harness?.stop()
  })

  test('a simulated screen is listed, connected, written and released', async () => {
    const list = await ipc('get_winusb_devices')
    assert.equal(list.status, 200)
    assert.equal(list.value.length, 1)
    assert.equal(list.value[0].device_path, KEY)
    assert.deepEqual(Object.keys(list.value[0]), [
      'vendor_id', 'product_id', 'bus_number', 'address', 'product_string', 'manufacturer_string', 'serial_number', 'device_path',
    ])
    assert.deepEqual(await ipc('connect_winusb_device_by_serial', { serialNumber: KEY }), { status: 200, value: KEY })
    const packet = [0xd0, 0xc0, 0xc0, 0xa1, 5, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0]
    assert.deepEqual(await ipc('write_to_winusb_device_by_serial', { serialNumber: KEY, data: packet }), { status: 200, value: 16 })
    const inEndpoint = await ipc('write_to_winusb_device_by_serial_with_endpoint', { serialNumber: KEY, endpointOut: 0x81, data: [1] })
    assert.deepEqual(inEndpoint, { status: 400, value: 'WinUSB 写入失败: 打开 OUT 端点 0x81 失败: 端点 0x81 是 IN 端点，不能写入' })
    assert.deepEqual(await ipc('disconnect_winusb_device_by_serial', { serialNumber: KEY }), { status: 200, value: null })
    const gone = await ipc('connect_winusb_device_by_serial', { serialNumber: 'NOPE' })
    assert.equal(gone.status, 400)
  })

  test('a simulated HID display is scanned, connected and written; a keyboard never opens', async () => {
    const scan = await ipc('scan_hid_devices')
    assert.equal(scan.status, 200, String(scan.value))
    assert.ok(scan.value.some((d) => d.serial_number === 'D1'))
    assert.deepEqual(await ipc('connect_hid_device_by_serial', { serialNumber: 'D1' }), { status: 200, value: 'D1' })
    assert.deepEqual(await ipc('write_to_hid_device_by_serial', { serialNumber: 'D1', data: [0, 1, 2, 3] }), {
      status: 200,
      value: 4,
    })
    const keyboard = await ipc('connect_hid_device_by_serial', { serialNumber: 'K1' })
    assert.equal(keyboard.status, 400)
    assert.deepEqual(await ipc('disconnect_hid_device_by_serial', { serialNumber: 'D1' }), { status: 200, value: null })
  })

  test('the hardware names come from this machine', async () => {
    const names = await ipc('get_hardware_resource_names')
    assert.equal(names.status, 200, String(names.value))
    assert.match(names.value.os, /\S/)
    assert.match(names.value.osArchitecture, /64/)
  })

  test('the sensor payload comes from the stand-in library', async () => {
    const data = await ipc('get_hardware_sensor_data')
    assert.equal(data.status, 200, String(data.value))
    for (const key of ['cpu', 'gpu', 'motherboard', 'memory', 'disk', 'dashboard']) assert.ok(key in data.value, key)
  })

  test('audio and screen sampling answer their texts without a sound server or a display', async () => {
    const spectrum = await ipc('get_audio_spectrum')
    assert.deepEqual(spectrum, { status: 200, value: [0, 0, 0, 0, 0, 0, 0, 0] })
    assert.deepEqual(await ipc('stop_audio_capture'), { status: 200, value: '音频捕获未运行' })
    const status = await ipc('get_capture_status')
    assert.equal(status.status, 200)
    assert.equal(status.value.length, 3)
    assert.equal(status.value[2], null)
  })
})
