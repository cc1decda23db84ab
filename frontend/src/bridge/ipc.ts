// The front end's only road to the back end. Framework-free on purpose.
//
// Desktop: the shell injects window.__ZEPHYRLINE_IPC__ at document start;
// commands are POSTed to `${base}${cmd}` and events come through its
// listen/unlisten functions.
// Browser harness: commands are POSTed to ./ipc/<cmd> and events come over a
// WebSocket at ./events as {"event": name, "payload": value}.

export type IpcArgs = Record<string, unknown> | Uint8Array | ArrayBuffer

export type Unlisten = () => void

/** What the desktop shell injects. `cb` receives the payload value itself. */
export interface DesktopIpc {
  base: string
  listen(event: string, cb: (payload: unknown) => void): number | Promise<number>
  unlisten(event: string, id: number): void
  /** The page has drawn what it came to show (the window may cover it until then). */
  shown?(): void
}

declare global {
  interface Window {
    __ZEPHYRLINE_IPC__?: DesktopIpc
  }
}

export const ARGS_HEADER = 'X-ZL-Args'
export const BINARY_TYPE = 'application/octet-stream'
export const BINARY_KEY_HEADER = 'X-ZL-Binary-Key'

export interface EncodedRequest {
  headers: Record<string, string>
  body: Uint8Array | string
}

function isBinary(v: unknown): v is Uint8Array | ArrayBuffer {
  return v instanceof Uint8Array || v instanceof ArrayBuffer
}

function asBytes(v: Uint8Array | ArrayBuffer): Uint8Array {
  return v instanceof Uint8Array ? v : new Uint8Array(v)
}

// Binary values that cannot travel as the body become arrays of numbers;
// JSON.stringify would otherwise turn them into {"0":..,"1":..} objects.
function bytesAsArrays(_key: string, value: unknown): unknown {
  return isBinary(value) ? Array.from(asBytes(value)) : value
}

export function encodeRequest(args?: IpcArgs): EncodedRequest {
  if (isBinary(args)) {
    return { headers: { 'Content-Type': BINARY_TYPE }, body: asBytes(args) }
  }
  const obj = args ?? {}
  const binaryKeys = Object.keys(obj).filter((k) => isBinary(obj[k]))
  if (binaryKeys.length === 1) {
    const key = binaryKeys[0]
    const rest: Record<string, unknown> = { ...obj }
    delete rest[key]
    return {
      headers: {
        'Content-Type': BINARY_TYPE,
        [ARGS_HEADER]: encodeURIComponent(JSON.stringify(rest, bytesAsArrays)),
        [BINARY_KEY_HEADER]: key,
      },
      body: asBytes(obj[key] as Uint8Array | ArrayBuffer),
    }
  }
  return {
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(obj, bytesAsArrays),
  }
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

type WebSocketLike = Pick<WebSocket, 'close'> & {
  onopen: ((ev: Event) => unknown) | null
  onclose: ((ev: CloseEvent) => unknown) | null
  onerror: ((ev: Event) => unknown) | null
  onmessage: ((ev: MessageEvent) => unknown) | null
}

export interface IpcEnv {
  fetch: (url: string, init: RequestInit) => Promise<Response>
  /** Read on every call: the shell's object decides the transport. */
  desktop: () => DesktopIpc | undefined
  /** The page's URL when the app started; harness paths resolve against it. */
  pageUrl: string
  openSocket: (url: string) => WebSocketLike
  setTimeout: (fn: () => void, ms: number) => unknown
}

export interface Ipc {
  invoke<T>(cmd: string, args?: IpcArgs): Promise<T>
  /** The absolute address a command is posted to (a worker can post it too). */
  commandUrl(cmd: string): string
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>
}

const RECONNECT_MIN_MS = 250
const RECONNECT_MAX_MS = 5000

export function createIpc(env: IpcEnv): Ipc {
  // The folder the page was loaded from; ./ipc/ and ./events hang off it.
  const root = new URL('./', env.pageUrl)

  function commandUrl(cmd: string): string {
    const desktop = env.desktop()
    if (desktop) {
      const base = desktop.base.endsWith('/') ? desktop.base : `${desktop.base}/`
      return base + encodeURIComponent(cmd)
    }
    return new URL(`ipc/${encodeURIComponent(cmd)}`, root).href
  }

  async function invoke<T>(cmd: string, args?: IpcArgs): Promise<T> {
    const { headers, body } = encodeRequest(args)
    let res: Response
    let text: string
    try {
      res = await env.fetch(commandUrl(cmd), { method: 'POST', headers, body: body as BodyInit })
      // Byte answers (file contents, pictures) come as the raw body.
      if (res.status === 200 && (res.headers?.get('Content-Type') ?? '').startsWith(BINARY_TYPE)) {
        return new Uint8Array(await res.arrayBuffer()) as T
      }
      text = await res.text()
    } catch (e) {
      throw messageOf(e)
    }
    if (res.status !== 200) throw text
    if (text === '') return undefined as T
    try {
      return JSON.parse(text) as T
    } catch (e) {
      throw `${cmd}: invalid JSON answer: ${messageOf(e)}`
    }
  }

  // ---- harness events: one shared socket, reopened with back-off ----
  const handlers = new Map<string, Set<(payload: unknown) => void>>()
  let socket: WebSocketLike | null = null
  let open = false
  let waiters: Array<() => void> = []
  let delay = RECONNECT_MIN_MS
  let retryPending = false

  function wanted(): boolean {
    return waiters.length > 0 || [...handlers.values()].some((s) => s.size > 0)
  }

  function connect(): void {
    const url = new URL('events', root)
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
    const ws = env.openSocket(url.href)
    socket = ws
    ws.onopen = () => {
      open = true
      delay = RECONNECT_MIN_MS
      const ready = waiters
      waiters = []
      ready.forEach((w) => w())
    }
    ws.onmessage = (ev) => {
      let msg: { event?: unknown; payload?: unknown }
      try {
        msg = JSON.parse(String(ev.data))
      } catch {
        return
      }
      if (typeof msg?.event !== 'string') return
      for (const h of [...(handlers.get(msg.event) ?? [])]) {
        try {
          h(msg.payload)
        } catch (e) {
          console.error(`listener for ${msg.event} failed`, e)
        }
      }
    }
    ws.onerror = () => {}
    ws.onclose = () => {
      socket = null
      open = false
      scheduleReconnect()
    }
  }

  function scheduleReconnect(): void {
    if (retryPending || !wanted()) return
    retryPending = true
    const wait = delay
    delay = Math.min(delay * 2, RECONNECT_MAX_MS)
    env.setTimeout(() => {
      retryPending = false
      if (!socket && wanted()) connect()
    }, wait)
  }

  function socketReady(): Promise<void> {
    if (open) return Promise.resolve()
    return new Promise((resolve) => {
      waiters.push(resolve)
      if (!socket && !retryPending) connect()
    })
  }

  async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const desktop = env.desktop()
    if (desktop) {
      const id = await desktop.listen(event, handler as (payload: unknown) => void)
      let done = false
      return () => {
        if (done) return
        done = true
        desktop.unlisten(event, id)
      }
    }
    // Wrap so the same handler can be registered twice and removed once.
    const entry = (payload: unknown) => handler(payload as T)
    let set = handlers.get(event)
    if (!set) handlers.set(event, (set = new Set()))
    set.add(entry)
    await socketReady()
    return () => {
      handlers.get(event)?.delete(entry)
    }
  }

  return { invoke, listen, commandUrl }
}

// Taken at load, before any router changes the address.
const startUrl = typeof location === 'undefined' ? 'http://localhost/' : location.href
let shared: Ipc | null = null

function defaultIpc(): Ipc {
  shared ??= createIpc({
    fetch: (url, init) => fetch(url, init),
    desktop: () => window.__ZEPHYRLINE_IPC__,
    pageUrl: startUrl,
    openSocket: (url) => new WebSocket(url),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
  })
  return shared
}

/** Calls a back-end command. Rejects with the back end's error text, unchanged. */
export function invoke<T>(cmd: string, args?: IpcArgs): Promise<T> {
  return defaultIpc().invoke<T>(cmd, args)
}

/** Where a command is posted, for a worker that calls it with a JSON body of its own. */
export function commandUrl(cmd: string): string {
  return defaultIpc().commandUrl(cmd)
}

/** Subscribes to a back-end event; resolves once events can arrive. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return defaultIpc().listen<T>(event, handler)
}
