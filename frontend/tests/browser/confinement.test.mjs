// What a call can reach through the harness: theme reads stay with theme
// media, the asset road serves media only, and the harness itself answers
// only its own address and page.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises'
import { request } from 'node:http'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { callCommand, copyResources, startHarness, WAIT_MS } from './harness.mjs'
import { ffmpeg } from './pictures.mjs'

let harness
let outside
const PNG = () => readFile(join(harness.installDir, 'resources', 'cache', '1.png'))

/** A command call whose 200 answer may be raw bytes: { status, bytes } or { status, text }. */
async function call(command, body) {
  const res = await fetch(new URL('ipc/' + command, harness.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
  if (res.status === 200 && res.headers.get('content-type') === 'application/octet-stream') {
    return { status: 200, bytes: Buffer.from(await res.arrayBuffer()) }
  }
  return { status: res.status, text: await res.text() }
}

/** A command call that must answer however odd the file it names: a hang fails it. */
async function answered(command, body) {
  const res = await fetch(new URL('ipc/' + encodeURIComponent(command), harness.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(WAIT_MS),
  })
  return { status: res.status, text: res.status === 200 ? '' : await res.text() }
}

const mkfifo = (path) => assert.equal(spawnSync('mkfifo', [path]).status, 0, `mkfifo ${path}`)

/** A raw HTTP request with headers fetch would not send as given (Host, Upgrade). */
function rawRequest(method, path, headers, body = '') {
  const { port } = new URL(harness.url)
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers, setHost: false, agent: false })
    req.on('response', (res) => {
      let text = ''
      res.setEncoding('utf8').on('data', (d) => (text += d))
      res.on('end', () => resolve({ status: res.statusCode, text }))
    })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve({ status: res.statusCode, text: '' })
    })
    req.on('error', reject)
    req.end(body)
  })
}

describe('confinement through the harness', () => {
  before(async () => {
    harness = await startHarness({
      async prepare(dir) {
        await copyResources(dir, ['cache', 'HWINFO'])
        const cache = join(dir, 'resources', 'cache')
        const users = join(dir, 'resources', 'user-themes')
        const out = join(dir, 'outside')
        await mkdir(users, { recursive: true })
        await mkdir(out)
        await writeFile(join(out, 'secret.txt'), 'TOP SECRET\n')
        await writeFile(join(out, 'notes.png'), 'only text, named as a picture\n')
        await writeFile(join(out, 'photo.png'), await readFile(join(cache, '1.png')))
        // Links planted in the theme folders: out of them, and within them.
        await symlink(join(out, 'secret.txt'), join(users, 'user-out.png'))
        await symlink(join(out, 'photo.png'), join(users, 'user-outpng.png'))
        await symlink('../cache/1.png', join(users, 'user-in.png'))
        await symlink(join(out, 'secret.txt'), join(cache, 'out.png'))
        await symlink('1.png', join(cache, 'in.png'))
      },
    })
    outside = join(harness.installDir, 'outside')
  })
  after(async () => {
    await harness?.stop()
  })

  test('theme reads answer theme media only, and never through a link out of the theme folders', async () => {
    const png = await PNG()
    const photo = join(outside, 'photo.png')
    // [fileName, the bytes answered, or the "not found" text]
    const cases = [
      ['1.png', png],
      [photo, png], // a picture the user picked, by its path
      ['file://' + photo, png],
      ['user-in.png', '找不到用户主题: user-in.png'], // a link out of the user folder, even into another theme folder
      ['in.png', png],
      ['/etc/passwd', '找不到主题图像: /etc/passwd'],
      ['/proc/self/environ', '找不到主题图像: /proc/self/environ'],
      ['file:///etc/passwd', '找不到主题图像: file:///etc/passwd'],
      ['../../../../../../../../../etc/passwd', '找不到主题图像: ../../../../../../../../../etc/passwd'],
      [join(outside, 'secret.txt'), `找不到主题图像: ${join(outside, 'secret.txt')}`],
      [join(outside, 'notes.png'), `找不到主题图像: ${join(outside, 'notes.png')}`],
      ['out.png', '找不到主题图像: out.png'],
      ['user-out.png', '找不到用户主题: user-out.png'],
      ['user-outpng.png', '找不到用户主题: user-outpng.png'],
    ]
    for (const [fileName, expected] of cases) {
      const read = await call('tft_read_theme_asset_bytes', { fileName })
      const resolved = await call('tft_resolve_theme_asset_path', { fileName, materialize: false })
      if (typeof expected === 'string') {
        assert.deepEqual(read, { status: 400, text: expected }, fileName)
        assert.deepEqual(resolved, { status: 400, text: expected }, fileName)
      } else {
        assert.equal(read.status, 200, `${fileName}: ${read.text}`)
        assert.ok(read.bytes.equals(expected), fileName)
        assert.equal(resolved.status, 200, `${fileName}: ${resolved.text}`)
      }
    }
  })

  test('the asset road serves media only', async () => {
    const get = async (path) => (await fetch(new URL('asset' + path, harness.url))).status
    assert.equal(await get(join(outside, 'photo.png')), 200)
    assert.equal(await get(join(outside, 'secret.txt')), 403)
    assert.equal(await get(join(outside, 'notes.png')), 403)
  })

  test('requests that do not name the harness, or come from another page, are refused', async () => {
    const configFile = join(harness.installDir, 'config.json')
    const before = await readFile(configFile, 'utf8')
    const { host } = new URL(harness.url)
    const body = JSON.stringify({ language: 'en' })
    const plain = { 'Content-Type': 'text/plain' }
    const refused = [
      { ...plain, Host: host, Origin: 'http://evil.example' },
      { ...plain, Host: host, Origin: 'null' },
      { ...plain, Host: 'evil.example' }, // a name rebound to 127.0.0.1
      { ...plain, Host: `evil.example:${new URL(harness.url).port}`, Origin: `http://evil.example:${new URL(harness.url).port}` },
    ]
    for (const headers of refused) {
      const res = await rawRequest('POST', '/ipc/write_locale_config', headers, body)
      assert.deepEqual(res, { status: 403, text: 'requests to the harness must come from its own address' }, JSON.stringify(headers))
    }
    assert.equal(await readFile(configFile, 'utf8'), before)
    const upgrade = { Host: host, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' }
    assert.equal((await rawRequest('GET', '/events', { ...upgrade, Origin: 'http://evil.example' })).status, 403)
    assert.equal((await rawRequest('GET', '/', { Host: 'evil.example' })).status, 403)

    // Its own page, and tools that send no Origin, are served.
    assert.equal((await rawRequest('GET', '/events', { ...upgrade, Origin: `http://${host}` })).status, 101)
    const own = await rawRequest('POST', '/ipc/write_locale_config', { ...plain, Host: host, Origin: `http://${host}` }, body)
    assert.deepEqual(own, { status: 200, text: 'null' })
    const local = `localhost:${new URL(harness.url).port}`
    assert.equal((await rawRequest('POST', '/ipc/read_locale_config', { Host: local, Origin: `http://${local}` }, '{}')).status, 200)
    assert.notEqual(await readFile(configFile, 'utf8'), before)
  })

  test('a burst of connections waits its turn instead of being reset', async () => {
    const { port } = new URL(harness.url)
    const one = () =>
      new Promise((resolve) => {
        let answer = ''
        const socket = connect({ host: '127.0.0.1', port }, () => {
          socket.end(`GET /ipc/get_install_dir HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`)
        })
        socket.setEncoding('utf8').on('data', (d) => (answer += d))
        socket.on('close', () => resolve(answer.split('\r\n')[0] || 'no answer'))
        socket.on('error', (e) => resolve(e.code))
      })
    const answers = await Promise.all(Array.from({ length: 1000 }, one))
    const counts = {}
    for (const a of answers) counts[a] = (counts[a] ?? 0) + 1
    assert.deepEqual(counts, { 'HTTP/1.1 405 Method Not Allowed': 1000 })
  })

  test('every answer ends its connection and says so, so calls in a row never land on a closing one', async () => {
    const { host } = new URL(harness.url)
    const json = { 'Content-Type': 'application/json' }
    // [what, path, request options]
    const cases = [
      ['a call', 'ipc/read_locale_config', { method: 'POST', headers: json, body: '{}' }],
      ['a refused call', 'ipc/no_such_command', { method: 'POST', headers: json, body: '{}' }],
      ['a call too large', 'ipc/read_locale_config', { method: 'POST', headers: json, body: Buffer.alloc(8 * 1024 * 1024 + 1) }],
      ['a foreign page', 'ipc/read_locale_config', { method: 'POST', headers: { ...json, Origin: 'http://evil.example' }, body: '{}' }],
      ['the page', '', {}],
      ['a picture', 'asset' + join(outside, 'photo.png'), { headers: { Range: 'bytes=0-9' } }],
      ['a refused file', 'asset' + join(outside, 'secret.txt'), {}],
    ]
    for (const [what, path, init] of cases) {
      const res = await fetch(new URL(path, harness.url), init)
      await res.arrayBuffer()
      assert.equal(res.headers.get('connection'), 'close', `${what} (${res.status})`)
    }
    // A WebSocket keeps its connection.
    const upgrade = { Host: host, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' }
    assert.equal((await rawRequest('GET', '/events', upgrade)).status, 101)

    // Back to back and with short pauses, as a test calls: a client that
    // took a closing connection for a kept-alive one failed some of these.
    const failures = []
    for (let i = 0; i < 1000; i++) {
      const got = await call('read_locale_config', {}).catch((e) => ({ status: `${e.message}: ${e.cause?.message}` }))
      if (got.status !== 200) failures.push(got.status)
      if (i % 3) await new Promise((r) => setTimeout(r, (i % 3) - 1))
    }
    assert.deepEqual(failures, [])
  })

  test('a name flipped between a picture and a secret never answers the secret', async () => {
    const flip = join(harness.installDir, 'flip')
    await mkdir(join(flip, 'pics'), { recursive: true })
    await mkdir(join(flip, 'secrets'))
    const png = await PNG()
    await writeFile(join(flip, 'pics', 'x.png'), png)
    await writeFile(join(flip, 'secrets', 'x.png'), 'TOP SECRET\n')
    await writeFile(join(flip, 'pic.png'), png)
    await writeFile(join(flip, 'secret.png'), 'TOP SECRET\n')
    // Beside the reads, for as long as they last: a folder link, a file link
    // and a file renamed over, each swapped between the two.
    const flipper = spawn('bash', ['-c', `cd '${flip}'; while :; do
      ln -sfn pics d; ln -sfn pics/x.png last.png; cp pic.png s.tmp; mv -f s.tmp swap.png
      ln -sfn secrets d; ln -sfn secrets/x.png last.png; cp secret.png s.tmp; mv -f s.tmp swap.png
    done`], { stdio: 'ignore' })
    try {
      const counts = { picture: 0, refused: 0 }
      for (let i = 0; i < 2500; i++) {
        for (const name of ['d/x.png', 'last.png', 'swap.png']) {
          const read = await call('tft_read_theme_asset_bytes', { fileName: join(flip, name) })
          if (read.status === 200) {
            assert.ok(read.bytes.equals(png), `${name} answered bytes that are not the picture`)
            counts.picture++
          } else {
            assert.deepEqual(read, { status: 400, text: `找不到主题图像: ${join(flip, name)}` })
            counts.refused++
          }
        }
      }
      // The folder link and the renamed file do answer the picture at times.
      assert.ok(counts.picture > 0, JSON.stringify(counts))
    } finally {
      flipper.kill('SIGKILL')
    }
  })

  test('FIFOs, devices and /proc files answer at once, with a clear text', async () => {
    const odd = join(harness.installDir, 'odd')
    await mkdir(odd)
    const users = join(harness.installDir, 'resources', 'user-themes')
    for (const f of [join(odd, 'fifo.png'), join(odd, 'fifo.qz'), join(users, 'user-fifo.qz'), join(harness.installDir, 'planted.txt')]) mkfifo(f)
    await symlink('/proc/self/pagemap', join(odd, 'pagemap.qz'))
    await symlink('/dev/zero', join(odd, 'zero.png'))
    const notFound = (name) => `找不到主题图像: ${name}`
    // [command, arguments, the answer's text]
    const cases = [
      ['tft_read_theme_asset_bytes', { fileName: join(odd, 'fifo.png') }, notFound(join(odd, 'fifo.png'))],
      ['tft_read_theme_asset_bytes', { fileName: join(odd, 'zero.png') }, notFound(join(odd, 'zero.png'))],
      ['tft_read_theme_asset_bytes', { fileName: '/proc/self/pagemap' }, notFound('/proc/self/pagemap')],
      ['tft_theme_media_ext', { fileName: 'user-fifo.qz' }, '读取主题素材失败: 不是普通文件'],
      ['read_install_file', { relativePath: 'planted.txt' }, '不是普通文件'],
      ['get_gif_frame_delays', { path: join(odd, 'fifo.png'), frameCount: null }, notFound(join(odd, 'fifo.png'))],
      ['get_gif_frame_delays', { path: '/proc/self/pagemap', frameCount: null }, '不支持的图像格式（仅 GIF / PNG / JPEG）'],
      ['tft_import_theme_pack', { sourcePath: join(odd, 'fifo.qz') }, '所选主题包不存在或不可读'],
      ['tft_import_theme_pack', { sourcePath: join(odd, 'pagemap.qz') }, '不是有效的主题包（缺少有效加密头，可能仅修改了后缀）'],
      ['tft_import_theme_asset', { sourcePath: join(odd, 'fifo.png') }, '所选文件不存在或不可读'],
      ['tft_encrypt_theme_asset_for_bundle', { sourcePath: '/proc/self/pagemap', destFileName: '99.mp4' }, '源文件不是 MP4 视频'],
    ]
    for (const [command, args, text] of cases) {
      assert.deepEqual(await answered(command, args), { status: 400, text }, `${command} ${JSON.stringify(args)}`)
    }
  })

  test('exports write only where the save dialog answered, and nothing ships is written over', async () => {
    const home = join(harness.installDir, 'home')
    await mkdir(home)
    const profile = join(home, '.profile')
    const bashrc = join(home, '.bashrc')
    await writeFile(profile, 'keep me\n')
    await writeFile(bashrc, 'keep me\n')
    const refused = (path) => ({ status: 400, text: `只能导出到保存对话框中选择的位置: ${path}` })
    const pack = (destPath) =>
      answered('tft_export_theme_pack', { fileName: '1.png', name: null, crop: null, widgets: [], destPath, targetWidth: 320, targetHeight: 240 })
    assert.deepEqual(await pack(profile), refused(profile))
    assert.deepEqual(await pack('theme.qz'), refused('theme.qz'))
    assert.deepEqual(await pack(join(home, 'new', 'theme.qz')), refused(join(home, 'new', 'theme.qz')))
    assert.deepEqual(await answered('export_app_logs_zip', { destPath: bashrc }), refused(bashrc))
    assert.equal(await readFile(profile, 'utf8'), 'keep me\n')
    assert.equal(await readFile(bashrc, 'utf8'), 'keep me\n')

    // What the save dialog answered is written, the pack's preview beside it.
    const chosen = join(home, 'Night')
    await callCommand(harness.url, 'zl_answer_dialog', { kind: 'save', path: chosen })
    assert.deepEqual(await callCommand(harness.url, 'plugin:dialog|save', { options: {} }), { status: 200, value: chosen })
    assert.deepEqual(await pack(chosen + '.qz'), { status: 200, text: '' })
    const preview = await fetch(new URL('ipc/tft_write_file_bytes', harness.url), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', 'X-ZL-Binary-Key': 'bytes', 'X-ZL-Args': encodeURIComponent(JSON.stringify({ destPath: chosen + '.jpg' })) },
      body: Buffer.from([0xff, 0xd8, 0xff]),
    })
    assert.equal(preview.status, 200, await preview.text())
    assert.ok((await readFile(chosen + '.qz')).subarray(0, 4).equals(Buffer.from('VRDK')))
    await callCommand(harness.url, 'zl_answer_dialog', { kind: 'save', path: join(home, 'logs.zip') })
    await callCommand(harness.url, 'plugin:dialog|save', { options: {} })
    assert.deepEqual(await answered('export_app_logs_zip', { destPath: join(home, 'logs.zip') }), { status: 200, text: '' })
    await rm(home, { recursive: true })

    // What ships stays as it shipped.
    const builtin = join(harness.installDir, 'resources', 'cache', '1.png')
    const shipped = await readFile(builtin)
    const library = (await import('node:fs')).readdirSync(join(harness.installDir, 'resources', 'HWINFO'))[0]
    for (const relativePath of ['resources/cache/1.png', `resources/HWINFO/${library}`, 'resources/cache/new.png']) {
      assert.deepEqual(await answered('write_install_file', { relativePath, contents: 'x' }), {
        status: 400,
        text: `不能改写随程序提供的文件: ${relativePath}`,
      })
    }
    assert.ok((await readFile(builtin)).equals(shipped))
  })
})

describe('the asset road through the harness: one open, streamed', () => {
  let road
  let base
  let home
  let outside
  let clip
  before(async () => {
    // The scope narrowed to the install folder, with the home and temporary
    // folders inside it: the folder beside it is outside.
    base = await mkdtemp(join(tmpdir(), 'zl-asset-road-'))
    const install = join(base, 'install')
    home = join(install, 'home')
    outside = join(base, 'outside')
    await mkdir(join(install, 'tmp'), { recursive: true })
    await mkdir(home)
    await mkdir(outside)
    await copyResources(install, ['cache'])
    await writeFile(join(outside, 'photo.png'), await readFile(join(install, 'resources', 'cache', '1.png')))
    // Lossless, so the clip is several pieces of the harness's answer.
    await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=640x480:r=30:d=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-qp', '0', '-y', join(home, 'clip.mp4')])
    clip = await readFile(join(home, 'clip.mp4'))
    mkfifo(join(home, 'fifo.mp4'))
    await symlink('/dev/zero', join(home, 'zero.mp4'))
    await symlink('/proc/self/environ', join(home, 'environ.mp4'))
    await symlink(join(outside, 'photo.png'), join(home, 'out.png'))
    await symlink('clip.mp4', join(home, 'in.mp4'))
    const env = { HOME: home, TMPDIR: join(install, 'tmp') }
    for (const [name, under] of Object.entries({
      XDG_CACHE_HOME: '.cache',
      XDG_DATA_HOME: '.local/share',
      XDG_CONFIG_HOME: '.config',
      XDG_DESKTOP_DIR: 'Desktop',
      XDG_DOCUMENTS_DIR: 'Documents',
      XDG_DOWNLOAD_DIR: 'Downloads',
    }))
      env[name] = join(home, under)
    road = await startHarness({ installDir: install, env })
  })
  after(async () => {
    await road?.stop()
    await rm(base, { recursive: true, force: true })
  })

  const get = async (file, range) => {
    const res = await fetch(new URL('asset' + file, road.url), { headers: range ? { Range: range } : {} })
    const bytes = Buffer.from(await res.arrayBuffer())
    return { status: res.status, range: res.headers.get('content-range'), bytes }
  }

  test('files are judged where they really are, and what is not a file is answered at once', async () => {
    const refused = (p) => `asset protocol not configured to allow the path: ${p}`
    const size = clip.length
    assert.ok(size > 800000, `a clip of ${size} bytes`)
    // [path, Range, status, Content-Range, the bytes or the answer's text]
    const cases = [
      [join(home, 'clip.mp4'), null, 200, null, clip],
      [join(home, 'in.mp4'), null, 200, null, clip], // a link that stays in the scope
      [join(home, 'clip.mp4'), 'bytes=300000-800000', 206, `bytes 300000-800000/${size}`, clip.subarray(300000, 800001)],
      [join(home, 'clip.mp4'), 'bytes=-1000', 206, `bytes ${size - 1000}-${size - 1}/${size}`, clip.subarray(size - 1000)],
      [join(home, 'clip.mp4'), `bytes=${size}-`, 416, `bytes */${size}`, Buffer.alloc(0)],
      [join(home, 'out.png'), null, 403, null, refused(join(home, 'out.png'))],
      [join(outside, 'photo.png'), null, 403, null, refused(join(outside, 'photo.png'))],
      [join(home, 'zero.mp4'), 'bytes=0-99', 403, null, refused(join(home, 'zero.mp4'))],
      [join(home, 'environ.mp4'), null, 403, null, refused(join(home, 'environ.mp4'))],
      [join(home, 'fifo.mp4'), null, 404, null, 'not a file'],
    ]
    for (const [file, range, status, contentRange, expected] of cases) {
      const got = await get(file, range)
      const what = `${file} ${range ?? ''}`
      assert.equal(got.status, status, `${what}: ${got.bytes.subarray(0, 200)}`)
      assert.equal(got.range, contentRange, what)
      if (typeof expected === 'string') assert.equal(got.bytes.toString(), expected, what)
      else assert.ok(got.bytes.equals(expected), `${what}: ${got.bytes.length} bytes`)
    }
  })

  test('a FIFO holds nothing up: the calls beside it are answered', async () => {
    const [fifo, call, whole] = await Promise.all([
      get(join(home, 'fifo.mp4')),
      fetch(new URL('ipc/get_install_dir', road.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }),
      get(join(home, 'clip.mp4')),
    ])
    assert.equal(fifo.status, 404)
    assert.equal(call.status, 200)
    assert.equal(await call.json(), join(base, 'install'))
    assert.ok(whole.bytes.equals(clip))
  })
})
