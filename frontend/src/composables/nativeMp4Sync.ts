// The preview's local copy of a clip follows the clip the back end plays on
// the screen ("tft-native-mp4-sync"), and the progress of a clip being
// prepared reaches every loading indicator through one listener.
//
// The preview decodes the clip itself on a clock of its own: small drifts are
// made up by its rate, large ones by going to the screen's point of the clip.
import { insideFramework, listen } from '../bridge/framework'
import {
  initialNativeSyncState,
  nativeSyncSeeked,
  nativeSyncStep,
  type NativeMp4SyncEvent,
  type NativeSyncState,
} from '../logic/nativeSync'
import { normalizeTftDeviceKey } from '../logic/tftDevice'
import { createSharedListener, type TranscodeProgress } from '../logic/transcodeProgress'

export const NATIVE_MP4_SYNC_EVENT = 'tft-native-mp4-sync'
export const MP4_TRANSCODE_PROGRESS_EVENT = 'mp4_transcode_progress'

/** The preview's clip: its place and length, and how it is steered. */
export interface NativeSyncVideoControls {
  clipTime(): number
  clipDuration(): number
  seekClip(time: number): void
  setRate(rate: number): void
  resumePlayback(): void
  /** Until the frame of the point last gone to has come. */
  readonly seeking: boolean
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

function follow(b: Binding, ev: NativeMp4SyncEvent): void {
  if (binding !== b || normalizeTftDeviceKey(String(ev?.serialNumber ?? '')) !== b.key) return
  const c = b.controls
  if (b.state.seekSince !== null && !c.seeking) b.state = nativeSyncSeeked(b.state)
  const step = nativeSyncStep(b.state, ev, { currentTime: c.clipTime(), duration: c.clipDuration() }, performance.now())
  b.state = step.state
  if (step.rate !== null) c.setRate(step.rate)
  if (step.seekTo !== null) c.seekClip(step.seekTo)
  c.resumePlayback()
}

function unbind(): void {
  const b = binding
  binding = null
  if (!b) return
  b.unlisten?.()
  b.controls.setRate(1)
}

/** Binds the video to the device's sync events; attach and detach calls run in order, a newer one voiding older pending ones. */
export function attachNativeMp4Sync(deviceKey: string, controls: NativeSyncVideoControls): Promise<void> {
  const mine = ++token
  chain = chain.then(async () => {
    if (mine !== token) return
    unbind()
    const b: Binding = { key: normalizeTftDeviceKey(deviceKey), controls, state: initialNativeSyncState(), unlisten: null }
    binding = b
    controls.setRate(1)
    controls.resumePlayback()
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
