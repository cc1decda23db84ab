// Pictures for the frame tests: ffmpeg as the reference, the PNG files the
// simulated screens save, and how far two pictures differ.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFile, stat, writeFile } from 'node:fs/promises'
import { inflateSync } from 'node:zlib'
import { WAIT_MS } from './harness.mjs'

/** Runs ffmpeg with `input` on its standard input; resolves to its output bytes. */
export async function ffmpeg(args, input) {
  return new Promise((resolvePromise, reject) => {
    const child = execFile('ffmpeg', ['-v', 'error', ...args], { encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout) =>
      err ? reject(err) : resolvePromise(stdout),
    )
    child.stdin.end(input)
  })
}

/** A smooth picture of w x h: the colour of each pixel is `colour(x / (w - 1), y / (h - 1))`, three bytes. */
export function gradientPixels(w, h, colour) {
  const rgb = Buffer.alloc(w * h * 3)
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) rgb.set(colour(x / (w - 1), y / (h - 1)).map(Math.round), (y * w + x) * 3)
  return rgb
}

/** Those pixels as a PNG file, written by ffmpeg. */
export async function writePng(file, w, h, rgb) {
  await writeFile(file, await ffmpeg(['-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${w}x${h}`, '-i', 'pipe:0', '-f', 'image2', '-c:v', 'png', 'pipe:1'], rgb))
}

// Minimal reader of the 8-bit RGB PNG files the harness writes.
export function readPng(buf) {
  assert.equal(buf.subarray(0, 8).toString('hex'), '89504e470d0a1a0a')
  let pos = 8
  let width = 0
  let height = 0
  const idat = []
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos)
    const type = buf.toString('ascii', pos + 4, pos + 8)
    const data = buf.subarray(pos + 8, pos + 8 + len)
    if (type === 'IHDR') {
      width = data.readUInt32BE(0)
      height = data.readUInt32BE(4)
      assert.deepEqual([data[8], data[9]], [8, 2], 'an 8-bit RGB picture')
    } else if (type === 'IDAT') idat.push(data)
    pos += 12 + len
  }
  const raw = inflateSync(Buffer.concat(idat))
  const stride = width * 3
  const rgb = Buffer.alloc(stride * height)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1))
    for (let x = 0; x < stride; x++) {
      const a = x >= 3 ? rgb[y * stride + x - 3] : 0
      const b = y > 0 ? rgb[(y - 1) * stride + x] : 0
      const c = x >= 3 && y > 0 ? rgb[(y - 1) * stride + x - 3] : 0
      let p = 0
      if (filter === 1) p = a
      else if (filter === 2) p = b
      else if (filter === 3) p = (a + b) >> 1
      else if (filter === 4) {
        const pa = Math.abs(b - c)
        const pb = Math.abs(a - c)
        const pc = Math.abs(a + b - 2 * c)
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c
      }
      rgb[y * stride + x] = (line[x] + p) & 0xff
    }
  }
  return { width, height, rgb }
}

// Waits until a screen's PNG exists and shows a picture of the given size
// (and, when given, one that `accept` takes).
export async function waitForPicture(file, width, height, { accept = () => true, timeout = WAIT_MS } = {}) {
  const deadline = Date.now() + timeout
  let last = 'no file'
  while (Date.now() < deadline) {
    try {
      await stat(file)
      const png = readPng(await readFile(file))
      if (png.width === width && png.height === height && accept(png)) return png
      last = `${png.width} x ${png.height}`
    } catch (e) {
      last = e.message
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`${file}: no ${width} x ${height} picture (${last})`)
}

export function meanAbsDiff(a, b) {
  assert.equal(a.length, b.length)
  let sum = 0
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i])
  return sum / a.length
}

