// The select and the switch are global components, but the component-kit
// code behind them is a good share of the first script, and the start page
// shows neither. The shell registers stand-ins that draw the real components
// once their chunk is in; the routes of the pages that use them load it along
// with the page, so those pages show the real ones from their first frame.
import { defineComponent, h, shallowRef, type Component } from 'vue'

interface Kit {
  CyberSelect: Component
  CyberSwitch: Component
}

const kit = shallowRef<Kit | null>(null)
let loading: Promise<void> | null = null

export function loadKitComponents(): Promise<void> {
  loading ??= Promise.all([import('./CyberSelect.vue'), import('./CyberSwitch.vue')]).then(
    ([select, toggle]) => {
      kit.value = { CyberSelect: select.default, CyberSwitch: toggle.default }
    },
    (e: unknown) => {
      loading = null
      throw e
    },
  )
  return loading
}

function standIn(name: keyof Kit) {
  return defineComponent({
    name,
    inheritAttrs: false,
    setup(_, { attrs, slots }) {
      if (!kit.value) loadKitComponents().catch((e) => console.warn(`[kit] ${name} not loaded:`, e))
      return () => (kit.value ? h(kit.value[name], attrs, slots) : null)
    },
  })
}

export const CyberSelectStandIn = standIn('CyberSelect')
export const CyberSwitchStandIn = standIn('CyberSwitch')

/** A route's page loader that also brings the kit components in. */
export function withKitComponents<T>(page: () => Promise<T>): () => Promise<T> {
  return () => Promise.all([page(), loadKitComponents()]).then(([m]) => m)
}
