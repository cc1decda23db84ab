// The preview's local copy of a clip follows the clip the back end plays on
// the screen ("tft-native-mp4-sync"), and the progress of a clip being
// prepared reaches every loading indicator through one listener.
//
// The video is steered by seeks alone, as few as will do, and left alone
// while one is under way: the web view's media player hangs or takes its
// process down on rate changes, and now and then on a seek, the more so on
// seeks or play requests piled onto a pending one.
import { insideFramework, listen } from '../bridge/framework'
import {
  initialNativeSyncState,
  nativeSyncSeeked,
  nativeSyncStep,
  SEEK_ONLY,
  type NativeMp4SyncEvent,
  type NativeSyncState,
} from '../logic/nativeSync'
import { normalizeTftDeviceKey } from '../logic/tftDevice'
import { createSharedListener, type TranscodeProgress } from '../logic/transcodeProgress'

export const NATIVE_MP4_SYNC_EVENT = 'tft-native-mp4-sync'
export const MP4_TRANSCODE_PROGRESS_EVENT = 'mp4_transcode_progress'

/** The preview's video, its place in the clip, and the switch of its own loop handling. */
export interface NativeSyncVideoControls {
  readonly video: HTMLVideoElement
  clipTime(): number
  clipDuration(): number
  seekClip(time: number): void
  setExternalClockSync(on: boolean): void
}

interface Binding {
  key: string
  controls: NativeSyncVideoControls
  state: NativeSyncState
  unlisten: (() => void) | null
}

let binding: Binding | null = null
let chain: Promise<void> = Promise.resolve()
let token = 0

const play = (v: HTMLVideoElement) => {
  if (v.paused && !v.seeking) void v.play().catch(() => {})
}

const onSeeked = () => {
  if (binding) binding.state = nativeSyncSeeked(binding.state)
}

function follow(b: Binding, ev: NativeMp4SyncEvent): void {
  if (binding !== b || normalizeTftDeviceKey(String(ev?.serialNumber ?? '')) !== b.key) return
  const c = b.controls
  const v = c.video
  if (!v || v.seeking) return
  const step = nativeSyncStep(b.state, ev, { currentTime: c.clipTime(), duration: c.clipDuration() }, performance.now(), SEEK_ONLY)
  b.state = step.state
  if (step.seekTo !== null) c.seekClip(step.seekTo)
  play(v)
}

function unbind(): void {
  const b = binding
  binding = null
  if (!b) return
  b.unlisten?.()
  b.controls.video.removeEventListener('seeked', onSeeked)
  b.controls.setExternalClockSync(false)
}

/** Binds the video to the device's sync events; attach and detach calls run in order, a newer one voiding older pending ones. */
export function attachNativeMp4Sync(deviceKey: string, controls: NativeSyncVideoControls): Promise<void> {
  const mine = ++token
  chain = chain.then(async () => {
    if (mine !== token) return
    unbind()
    const b: Binding = { key: normalizeTftDeviceKey(deviceKey), controls, state: initialNativeSyncState(), unlisten: null }
    binding = b
    controls.setExternalClockSync(true)
    controls.video.addEventListener('seeked', onSeeked)
    play(controls.video)
    try {
      const off = await listen<NativeMp4SyncEvent>(NATIVE_MP4_SYNC_EVENT, (ev) => follow(b, ev))
      if (binding === b) b.unlisten = off
      else off()
    } catch {
      // No events: the video plays on its own clock meanwhile.
    }
  })
  return chain
}

export function detachNativeMp4Sync(): Promise<void> {
  const mine = ++token
  chain = chain.then(() => {
    if (mine === token) unbind()
  })
  return chain
}

/** Progress of a clip being prepared; answers the unsubscribe function. */
export const subscribeTranscodeProgress = createSharedListener<TranscodeProgress>(async (deliver) => {
  if (!insideFramework()) return () => {}
  return listen<TranscodeProgress>(MP4_TRANSCODE_PROGRESS_EVENT, deliver)
})
