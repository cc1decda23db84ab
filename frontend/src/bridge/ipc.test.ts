import { afterEach, describe, expect, it, vi } from 'vitest'
import { createIpc, encodeRequest, type DesktopIpc, type IpcArgs, type IpcEnv } from './ipc'

const PAGE = 'http://127.0.0.1:8123/'

describe('encodeRequest', () => {
  const frame = new Uint8Array([1, 2, 250])
  const backing = new Uint8Array([9, 9, 7, 8, 9])

  const cases: Array<{
    name: string
    args: IpcArgs | undefined
    type: string
    body: string | number[]
    argsHeader?: unknown
    key?: string
  }> = [
    { name: 'no args', args: undefined, type: 'application/json', body: '{}' },
    {
      name: 'plain object',
      args: { path: '/主题/a.gif', n: 3, on: true, list: [1, 'x'] },
      type: 'application/json',
      body: '{"path":"/主题/a.gif","n":3,"on":true,"list":[1,"x"]}',
    },
    { name: 'whole Uint8Array', args: frame, type: 'application/octet-stream', body: [1, 2, 250] },
    { name: 'whole ArrayBuffer', args: frame.slice().buffer, type: 'application/octet-stream', body: [1, 2, 250] },
    // A view must send its own bytes, not its whole backing buffer.
    { name: 'subarray view', args: backing.subarray(2, 4), type: 'application/octet-stream', body: [7, 8] },
    {
      name: 'one binary value',
      args: { label: '帧', w: 2, bytes: frame },
      type: 'application/octet-stream',
      body: [1, 2, 250],
      argsHeader: { label: '帧', w: 2 },
      key: 'bytes',
    },
    {
      name: 'one ArrayBuffer value',
      args: { data: frame.slice().buffer },
      type: 'application/octet-stream',
      body: [1, 2, 250],
      argsHeader: {},
      key: 'data',
    },
    {
      name: 'two binary values',
      args: { a: new Uint8Array([1, 2]), b: new Uint8Array([3]), name: 'x' },
      type: 'application/json',
      body: '{"a":[1,2],"b":[3],"name":"x"}',
    },
    {
      name: 'nested binary stays JSON',
      args: { report: { raw: new Uint8Array([5, 6]) } },
      type: 'application/json',
      body: '{"report":{"raw":[5,6]}}',
    },
  ]

  it.each(cases)('$name', ({ args, type, body, argsHeader, key }) => {
    const req = encodeRequest(args)
    expect(req.headers['Content-Type']).toBe(type)
    if (Array.isArray(body)) {
      expect(req.body).toBeInstanceOf(Uint8Array)
      expect([...(req.body as Uint8Array)]).toEqual(body)
    } else {
      expect(req.body).toBe(body)
    }
    if (argsHeader === undefined) {
      expect(req.headers).not.toHaveProperty('X-ZL-Args')
      expect(req.headers).not.toHaveProperty('X-ZL-Binary-Key')
    } else {
      const raw = req.headers['X-ZL-Args']
      // Header values must be ASCII; Chinese text travels percent-encoded.
      expect(raw).toMatch(/^[\x20-\x7e]*$/)
      expect(JSON.parse(decodeURIComponent(raw))).toEqual(argsHeader)
      expect(req.headers['X-ZL-Binary-Key']).toBe(key)
    }
  })

  it('does not copy a large frame', () => {
    const big = new Uint8Array(614400)
    expect(encodeRequest({ bytes: big }).body).toBe(big)
  })
})

// ---- fakes ----

class FakeSocket {
  onopen: ((ev: Event) => unknown) | null = null
  onclose: ((ev: CloseEvent) => unknown) | null = null
  onerror: ((ev: Event) => unknown) | null = null
  onmessage: ((ev: MessageEvent) => unknown) | null = null
  constructor(readonly url: string) {}
  close() {
    this.drop()
  }
  open() {
    this.onopen?.(new Event('open'))
  }
  send(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) } as MessageEvent)
  }
  drop() {
    this.onclose?.({} as CloseEvent)
  }
}

function setup(opts: { page?: string; desktop?: DesktopIpc; answer?: () => Promise<Response> } = {}) {
  const calls: Array<{ url: string; init: RequestInit }> = []
  const sockets: FakeSocket[] = []
  const timers: Array<{ fn: () => void; ms: number }> = []
  const state = { desktop: opts.desktop }
  const env: IpcEnv = {
    fetch: async (url, init) => {
      calls.push({ url, init })
      return opts.answer ? opts.answer() : new Response('null', { status: 200 })
    },
    desktop: () => state.desktop,
    pageUrl: opts.page ?? PAGE,
    openSocket: (url) => {
      const s = new FakeSocket(url)
      sockets.push(s)
      return s
    },
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
  }
  const runTimers = () => timers.splice(0).forEach((t) => t.fn())
  return { ipc: createIpc(env), calls, sockets, timers, runTimers, state }
}

async function settled<T>(p: Promise<T>): Promise<{ ok: boolean; value: unknown }> {
  return p.then(
    (value) => ({ ok: true, value }),
    (value) => ({ ok: false, value }),
  )
}

describe('invoke answers', () => {
  const cases: Array<{ name: string; answer: () => Promise<Response>; ok: boolean; value: unknown }> = [
    {
      name: '200 JSON',
      answer: async () => new Response('{"label":"frame","length":614400,"checksum":12}', { status: 200 }),
      ok: true,
      value: { label: 'frame', length: 614400, checksum: 12 },
    },
    { name: '200 empty body', answer: async () => new Response('', { status: 200 }), ok: true, value: undefined },
    {
      name: '400 Chinese text unchanged',
      answer: async () => new Response('设备未连接：请检查 USB 线缆\n', { status: 400 }),
      ok: false,
      value: '设备未连接：请检查 USB 线缆\n',
    },
    { name: '500 empty body', answer: async () => new Response('', { status: 500 }), ok: false, value: '' },
    {
      name: 'other 2xx is not success',
      answer: async () => new Response('{"a":1}', { status: 201 }),
      ok: false,
      value: '{"a":1}',
    },
    {
      name: 'network failure',
      answer: () => Promise.reject(new TypeError('Failed to fetch')),
      ok: false,
      value: 'Failed to fetch',
    },
  ]

  it.each(cases)('$name', async ({ answer, ok, value }) => {
    const { ipc } = setup({ answer })
    expect(await settled(ipc.invoke('cmd'))).toEqual({ ok, value })
  })

  it('answers bytes for a binary body, and keeps the rejection text of a binary-typed failure', async () => {
    const bytes = new Uint8Array([0, 255, 7, 9])
    const { ipc } = setup({
      answer: async () => new Response(bytes, { status: 200, headers: { 'Content-Type': 'application/octet-stream' } }),
    })
    const got = await ipc.invoke<Uint8Array>('tft_read_theme_asset_bytes')
    expect(got).toBeInstanceOf(Uint8Array)
    expect([...got]).toEqual([0, 255, 7, 9])
    const failing = setup({
      answer: async () => new Response('文件不存在', { status: 400, headers: { 'Content-Type': 'application/octet-stream' } }),
    })
    expect(await settled(failing.ipc.invoke('x'))).toEqual({ ok: false, value: '文件不存在' })
  })

  it('rejects a 200 answer that is not JSON, naming the command', async () => {
    const { ipc } = setup({ answer: async () => new Response('<html>', { status: 200 }) })
    const r = await settled(ipc.invoke('get_install_dir'))
    expect(r.ok).toBe(false)
    expect(r.value).toMatch(/^get_install_dir: invalid JSON answer/)
  })
})

describe('transport selection', () => {
  const desktop = (base: string): DesktopIpc => ({ base, listen: () => 1, unlisten: () => {} })

  it.each([
    { name: 'desktop', page: 'zl://app/index.html', desktop: desktop('ipc://localhost/'), url: 'ipc://localhost/a%20b%2Fc' },
    { name: 'desktop base without slash', page: PAGE, desktop: desktop('ipc://localhost'), url: 'ipc://localhost/a%20b%2Fc' },
    { name: 'harness at root', page: PAGE, desktop: undefined, url: 'http://127.0.0.1:8123/ipc/a%20b%2Fc' },
    {
      name: 'harness with file and hash route',
      page: 'http://127.0.0.1:8123/index.html#/settings/x',
      desktop: undefined,
      url: 'http://127.0.0.1:8123/ipc/a%20b%2Fc',
    },
  ])('$name', async ({ page, desktop, url }) => {
    const { ipc, calls } = setup({ page, desktop })
    await ipc.invoke('a b/c', { x: 1 })
    expect(calls).toHaveLength(1)
    expect(calls[0].url).toBe(url)
    expect(calls[0].init.method).toBe('POST')
    expect(calls[0].init.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(calls[0].init.body).toBe('{"x":1}')
  })

  it('sends binary bodies and the args header through fetch', async () => {
    const { ipc, calls } = setup()
    const bytes = new Uint8Array(614400).map((_, i) => (i * 7) & 255)
    await ipc.invoke('zl_echo_bytes', { label: 'frame', bytes })
    expect(calls[0].init.body).toBe(bytes)
    expect(calls[0].init.headers).toEqual({
      'Content-Type': 'application/octet-stream',
      'X-ZL-Args': encodeURIComponent('{"label":"frame"}'),
      'X-ZL-Binary-Key': 'bytes',
    })
  })

  it('desktop listen goes through the shell and unlistens once', async () => {
    const shell = { base: 'ipc://localhost/', listen: vi.fn(() => 42), unlisten: vi.fn() }
    const { ipc, sockets } = setup({ desktop: shell })
    const handler = vi.fn()
    const off = await ipc.listen('log://log', handler)
    expect(shell.listen).toHaveBeenCalledWith('log://log', handler)
    expect(sockets).toHaveLength(0)
    off()
    off()
    expect(shell.unlisten).toHaveBeenCalledTimes(1)
    expect(shell.unlisten).toHaveBeenCalledWith('log://log', 42)
  })
})

describe('default invoke uses the page globals', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('picks the transport from window.__ZEPHYRLINE_IPC__ at each call', async () => {
    const fetchMock = vi.fn(async () => new Response('"/opt/zl"', { status: 200 }))
    const win: { __ZEPHYRLINE_IPC__?: DesktopIpc } = {}
    vi.stubGlobal('window', win)
    vi.stubGlobal('location', new URL('http://127.0.0.1:9000/'))
    vi.stubGlobal('fetch', fetchMock)
    vi.resetModules() // the page URL is read when the module loads
    const mod = await import('./ipc')
    expect(await mod.invoke('get_install_dir')).toBe('/opt/zl')
    win.__ZEPHYRLINE_IPC__ = { base: 'ipc://localhost/', listen: () => 1, unlisten: () => {} }
    await mod.invoke('get_install_dir')
    expect(fetchMock.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      'http://127.0.0.1:9000/ipc/get_install_dir',
      'ipc://localhost/get_install_dir',
    ])
  })
})

describe('harness events', () => {
  it('opens one ws socket beside the page and resolves listen only once open', async () => {
    const { ipc, sockets } = setup({ page: 'http://127.0.0.1:8123/index.html#/home' })
    let resolved = false
    const p = ipc.listen('log://log', () => {}).then(() => (resolved = true))
    const p2 = ipc.listen('other', () => {})
    await Promise.resolve()
    expect(sockets.map((s) => s.url)).toEqual(['ws://127.0.0.1:8123/events'])
    expect(resolved).toBe(false)
    sockets[0].open()
    await p
    await p2
    expect(resolved).toBe(true)
    await ipc.listen('third', () => {})
    expect(sockets).toHaveLength(1)
  })

  it('uses wss for an https page', async () => {
    const { ipc, sockets } = setup({ page: 'https://example.test/app/' })
    void ipc.listen('e', () => {})
    expect(sockets[0].url).toBe('wss://example.test/app/events')
  })

  it('dispatches by event name, survives bad messages and failing handlers, and unlistens', async () => {
    const { ipc, sockets } = setup()
    const logs: unknown[] = []
    const others: unknown[] = []
    const errSpy = vi.spyOn(console, 'error').mockImplementation(() => {})
    const p = ipc.listen<{ message: string }>('log://log', (m) => logs.push(m))
    const p2 = ipc.listen('log://log', () => {
      throw new Error('boom')
    })
    const p3 = ipc.listen('other', (m) => others.push(m))
    sockets[0].open()
    const [offLog] = await Promise.all([p, p2, p3])
    const s = sockets[0]
    s.send({ event: 'log://log', payload: { message: '你好', level: 'info' } })
    s.send('not json')
    s.send({ payload: 1 })
    s.send('null')
    s.send({ event: 'other', payload: 7 })
    offLog()
    offLog()
    s.send({ event: 'log://log', payload: { message: 'late', level: 'info' } })
    expect(logs).toEqual([{ message: '你好', level: 'info' }])
    expect(others).toEqual([7])
    expect(errSpy).toHaveBeenCalledTimes(2)
    errSpy.mockRestore()
  })

  it('reconnects with growing, capped back-off that resets after a good open', async () => {
    const { ipc, sockets, timers, runTimers } = setup()
    const got: unknown[] = []
    const p = ipc.listen('e', (v) => got.push(v))
    // Fails before ever opening: listen keeps waiting while it retries.
    const delays: number[] = []
    for (let i = 0; i < 7; i++) {
      sockets[sockets.length - 1].drop()
      delays.push(...timers.map((t) => t.ms))
      runTimers()
    }
    expect(delays).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000])
    expect(sockets).toHaveLength(8)
    sockets[7].open()
    await p
    sockets[7].drop()
    expect(timers.map((t) => t.ms)).toEqual([250])
    runTimers()
    sockets[8].open()
    sockets[8].send({ event: 'e', payload: 'after reconnect' })
    expect(got).toEqual(['after reconnect'])
  })

  it('stops reconnecting when nobody listens', async () => {
    const { ipc, sockets, timers } = setup()
    const p = ipc.listen('e', () => {})
    sockets[0].open()
    const off = await p
    off()
    sockets[0].drop()
    expect(timers).toHaveLength(0)
    // A new listener brings the socket back.
    void ipc.listen('e', () => {})
    expect(sockets).toHaveLength(2)
  })
})
