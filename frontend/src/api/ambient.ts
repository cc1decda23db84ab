// Screen and audio sampling of the back end, which the curtain effects follow.
import { invoke } from '../bridge/ipc'

/** Answers "音频捕获已启动". */
export const startAudioCapture = () => invoke<string>('start_audio_capture')
export const stopAudioCapture = () => invoke<string>('stop_audio_capture')
/** Eight levels, zeros before anything was analysed. */
export const getAudioSpectrum = () => invoke<number[]>('get_audio_spectrum')

/** Samples the whole screen into rows x cols cells; frequency 60 takes a sample every 50 ms. */
export const startScreenCaptureFull = (rows: number, cols: number, frequency: number) =>
  invoke<null>('start_screen_capture_full', { rows, cols, frequency })
/** Stops either kind of screen sampling; the last colours stay readable. */
export const stopScreenCapturePreview = () => invoke<null>('stop_screen_capture_preview')
/** [rows, cols, [[r, g, b], …]] of the latest sample, row by row. */
export const getScreenColorsSnapshot = () => invoke<[number, number, number[][]]>('get_screen_colors_snapshot')
