// Theme media commands: where a theme's file is, its bytes, GIF delays, the
// playable clip of a video, and the imports, exports and deletes of the theme list.
import { invoke } from '../bridge/ipc'
import type { ThemeCrop } from '../logic/crop'

export const resolveThemeAssetPath = (fileName: string, materialize = true) =>
  invoke<string>('tft_resolve_theme_asset_path', { fileName, materialize })

/** The plain bytes of a theme file (scrambled ones are unscrambled). */
export async function readThemeAssetBytes(fileName: string): Promise<Uint8Array> {
  const answer = await invoke<Uint8Array | number[]>('tft_read_theme_asset_bytes', { fileName })
  return answer instanceof Uint8Array ? answer : Uint8Array.from(answer ?? [])
}

export const getGifFrameDelays = (path: string, frameCount: number | null = null) =>
  invoke<number[]>('get_gif_frame_delays', { path, frameCount })

/** The H.264 clip at the target size (transcoded once; progress comes as "mp4_transcode_progress"). */
export const prepareMp4ForPlayback = (path: string, targetWidth: number, targetHeight: number) =>
  invoke<string>('prepare_mp4_for_playback', { path, targetWidth, targetHeight })

export const importThemeAsset = (sourcePath: string) => invoke<string>('tft_import_theme_asset', { sourcePath })

export interface ThemeMediaEntry {
  fileName: string
  mediaExt: string
  name?: string | null
  crop?: unknown
  widgets?: unknown
}

export const importThemePack = (sourcePath: string) => invoke<ThemeMediaEntry>('tft_import_theme_pack', { sourcePath })

export interface ExportThemePackArgs {
  fileName: string
  name: string | null
  crop: ThemeCrop | null
  widgets: unknown[]
  destPath: string
  targetWidth: number | null
  targetHeight: number | null
}

export const exportThemePack = (args: ExportThemePackArgs) =>
  invoke<null>('tft_export_theme_pack', args as unknown as Record<string, unknown>)

export const writeFileBytes = (destPath: string, bytes: Uint8Array) =>
  invoke<null>('tft_write_file_bytes', { destPath, bytes })

export const deleteThemeAsset = (fileName: string) => invoke<null>('tft_delete_theme_asset', { fileName })

export const themeMediaExt = (fileName: string) => invoke<string>('tft_theme_media_ext', { fileName: fileName.trim() })
