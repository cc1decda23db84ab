// SettingStore: the front end's own preferences, kept in local storage under
// the store id and written back after every change.
import { defineStore } from 'pinia'
import { applyCardOpacity, applyThemeMode, clampCardOpacity } from '../theme/themeMode'
import {
  defaultSettingState,
  emptySelections,
  parseStoredSettings,
  type HardwareMetricSelections,
  type MetricGroup,
  type SettingState,
  type ThemeMode,
} from './settingState'

export const useSettingStore = defineStore('SettingStore', {
  state: (): SettingState => defaultSettingState(),
  getters: {
    isDarkTheme: (s) => s.themeMode === 'dark',
  },
  actions: {
    setAlwaysOnTop(value: boolean) {
      this.alwaysOnTop = value
    },
    setAutoStart(value: boolean) {
      this.autoStart = value
    },
    setStartMinimized(value: boolean) {
      this.startMinimized = value
    },
    setThemeMode(mode: ThemeMode) {
      this.themeMode = mode
      applyThemeMode(mode)
    },
    setDarkTheme(value: boolean) {
      this.setThemeMode(value ? 'dark' : 'light')
    },
    setCardSurfaceOpacity(value: unknown) {
      const clamped = clampCardOpacity(value)
      this.cardSurfaceOpacity = clamped
      applyCardOpacity(clamped)
    },
    setHardwareMetricSelections<G extends MetricGroup>(group: G, record: HardwareMetricSelections[G]) {
      this.hardwareMetricSelections[group] = { ...record }
    },
    setHardwareMetricSelection<G extends MetricGroup>(
      group: G,
      metric: keyof HardwareMetricSelections[G],
      sensorId: string,
    ) {
      ;(this.hardwareMetricSelections[group] as Record<string, string>)[metric as string] = sensorId
    },
    resetToDefaults() {
      this.alwaysOnTop = false
      this.autoStart = false
      this.startMinimized = false
      this.setThemeMode('dark')
      this.setCardSurfaceOpacity(50)
      this.hardwareMetricSelections = emptySelections()
    },
  },
  persist: {
    serializer: {
      serialize: (state) => JSON.stringify(state),
      deserialize: parseStoredSettings,
    },
  },
})
