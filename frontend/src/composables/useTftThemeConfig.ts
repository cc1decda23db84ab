// A screen page's copy of its stored theme configuration, reloaded after each
// change; every change also warms the active theme's medium.
import { shallowRef, watch, type Ref } from 'vue'
import { themeMediaExt } from '../api/themes'
import { insideFramework } from '../bridge/framework'
import { pageLocalStorage } from '../logic/pageStorage'
import {
  loadTftThemeConfig,
  migrateThemeMediaExt,
  removeTftTheme,
  saveTftThemeConfig,
  upsertTftTheme,
  type TftThemeConfig,
  type TftThemeEntry,
  type ThemeStorage,
} from '../logic/themeConfig'
import { tftThemeProfile } from '../logic/tftDevice'
import type { TftWidget } from '../logic/widgets'
import { warmThemeMediaOne } from '../media/themeMedia'
import { applyThemeInBackground } from './tftBackground'

export type ThemeEntry = TftThemeEntry<TftWidget>
export type ThemeConfig = TftThemeConfig<TftWidget>

const storage = (): ThemeStorage | undefined => pageLocalStorage() ?? undefined

export function useTftThemeConfig(deviceKey: Ref<string>, productPid: Ref<number>) {
  const config = shallowRef<ThemeConfig>(loadTftThemeConfig(deviceKey.value, tftThemeProfile(productPid.value), storage()))
  const profile = () => tftThemeProfile(productPid.value)

  const warmActive = () => void warmThemeMediaOne(config.value.activeFileName, productPid.value)

  function reload(apply = true): ThemeConfig {
    config.value = loadTftThemeConfig(deviceKey.value, profile(), storage())
    warmActive()
    if (apply) applyThemeInBackground(deviceKey.value)
    return config.value
  }

  async function migrate(): Promise<void> {
    if (!insideFramework()) return
    if (await migrateThemeMediaExt(deviceKey.value, profile(), storage(), themeMediaExt)) reload(false)
  }

  watch([deviceKey, productPid], () => {
    reload()
    void migrate()
  })

  return {
    config,
    reload,
    migrate,
    /** Gets the active theme's medium ready (the configuration as read at setup). */
    warmActive,
    select(themeId: string): void {
      const t = config.value.themes.find((x) => x.id === themeId)
      if (!t || t.id === config.value.activeThemeId) return
      saveTftThemeConfig(deviceKey.value, profile(), storage(), { activeThemeId: t.id, activeFileName: t.fileName })
      reload()
    },
    upsert(theme: ThemeEntry): void {
      upsertTftTheme(deviceKey.value, profile(), storage(), theme)
      reload()
    },
    remove(themeId: string): ThemeEntry[] {
      const left = removeTftTheme(deviceKey.value, profile(), storage(), themeId)
      reload()
      return left
    },
    saveDisplay(patch: { brightness?: number; rotate?: number }): void {
      saveTftThemeConfig(deviceKey.value, profile(), storage(), patch)
      reload()
    },
  }
}
