// Keeps the preview's own copy of a clip in step with the clip the back end
// plays on the screen: small drifts are made up by a slightly faster or
// slower rate, large ones by a seek, and a new clip (generation) starts over.
export const NATIVE_SYNC_SEEK_S = 0.55
export const NATIVE_SYNC_RATE_START_S = 0.22
export const NATIVE_SYNC_RATE_STOP_S = 0.08
export const NATIVE_SYNC_SLOW_RATE = 0.97
export const NATIVE_SYNC_FAST_RATE = 1.03
/** No new adjustment this soon after the last one. */
export const NATIVE_SYNC_HOLD_MS = 400
/** A seek that never reports its end stops holding others back after this. */
export const NATIVE_SYNC_SEEK_GUARD_MS = 800
/** Below this a clip's duration is not worth following. */
const SHORTEST_FOLLOWED_S = 0.2

/** The back end's "tft-native-mp4-sync" payload. */
export interface NativeMp4SyncEvent {
  serialNumber: string
  generation: number
  frameIndex: number
  fps: number
  mediaSec?: number | null
}

export interface NativeSyncState {
  generation: number
  /** When the pending seek began, or null when none is pending. */
  seekSince: number | null
  lastAdjustAt: number | null
  rate: number
}

export const initialNativeSyncState = (): NativeSyncState => ({ generation: 0, seekSince: null, lastAdjustAt: null, rate: 1 })

export interface NativeSyncVideo {
  currentTime: number
  duration: number
}

/** What to do with the video: always play; maybe change the rate, maybe seek. */
export interface NativeSyncStep {
  state: NativeSyncState
  rate: number | null
  seekTo: number | null
}

/** Where the device is in the clip, or null when the event cannot tell. */
export function deviceMediaTime(ev: Pick<NativeMp4SyncEvent, 'mediaSec' | 'frameIndex' | 'fps'>, duration: number): number | null {
  const mod = (v: number) => ((v % duration) + duration) % duration
  if (typeof ev.mediaSec === 'number' && Number.isFinite(ev.mediaSec) && ev.mediaSec >= 0) return mod(ev.mediaSec)
  if (Number.isFinite(ev.fps) && ev.fps > 0 && Number.isFinite(ev.frameIndex)) return mod(ev.frameIndex / ev.fps)
  return null
}

/** Video time minus device time, taken the short way round the loop: within [-d/2, d/2). */
export function wrappedDrift(videoTime: number, deviceTime: number, duration: number): number {
  const half = duration / 2
  return ((((videoTime - deviceTime + half) % duration) + duration) % duration) - half
}

const steerRate = (drift: number) => (drift > 0 ? NATIVE_SYNC_SLOW_RATE : NATIVE_SYNC_FAST_RATE)

export function nativeSyncStep(
  state: NativeSyncState,
  ev: NativeMp4SyncEvent,
  video: NativeSyncVideo,
  now: number,
): NativeSyncStep {
  const keep = (s: NativeSyncState = state): NativeSyncStep => ({ state: s, rate: null, seekTo: null })
  if (ev.generation !== state.generation) {
    const seekTo = video.currentTime > NATIVE_SYNC_RATE_STOP_S ? 0 : null
    return { state: { generation: ev.generation, seekSince: null, lastAdjustAt: null, rate: 1 }, rate: 1, seekTo }
  }
  const d = video.duration
  const seeking = state.seekSince !== null && now - state.seekSince < NATIVE_SYNC_SEEK_GUARD_MS
  if (!Number.isFinite(d) || d <= SHORTEST_FOLLOWED_S || seeking) return keep()
  // A guard that ran out ends the seek.
  const s = state.seekSince === null ? state : { ...state, seekSince: null }
  const device = deviceMediaTime(ev, d)
  if (device === null) return keep(s)
  const drift = wrappedDrift(video.currentTime, device, d)
  const abs = Math.abs(drift)
  const held = s.lastAdjustAt !== null && now - s.lastAdjustAt < NATIVE_SYNC_HOLD_MS
  if (abs >= NATIVE_SYNC_SEEK_S) {
    if (held) return keep(s)
    return { state: { ...s, seekSince: now, lastAdjustAt: now, rate: 1 }, rate: 1, seekTo: device }
  }
  if (s.rate !== 1) {
    if (abs <= NATIVE_SYNC_RATE_STOP_S) return { state: { ...s, rate: 1 }, rate: 1, seekTo: null }
    const rate = steerRate(drift)
    if (rate === s.rate) return keep(s)
    return { state: { ...s, rate, lastAdjustAt: now }, rate, seekTo: null }
  }
  if (abs >= NATIVE_SYNC_RATE_START_S && !held) {
    const rate = steerRate(drift)
    return { state: { ...s, rate, lastAdjustAt: now }, rate, seekTo: null }
  }
  return keep(s)
}

/** The video reported the end of a seek. */
export const nativeSyncSeeked = (state: NativeSyncState): NativeSyncState => ({ ...state, seekSince: null })
