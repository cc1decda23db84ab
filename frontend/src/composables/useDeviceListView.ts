// The list-or-device view of a device page: the cards of the connected
// devices with numbered duplicate names, the device that is open, and the
// way back to the list when that device leaves the connected list. The open
// device is kept for a reload of the window's page (openDevice.ts).
import { computed, nextTick, ref, watch, type Ref } from 'vue'
import { onBeforeRouteLeave } from 'vue-router'
import { createOpenDeviceMemory } from '../logic/openDevice'
import { pageSessionStorage } from '../logic/pageStorage'
import { findProduct, numberDuplicateNames, pidLabel, productDisplayName } from '../logic/productCatalogue'
import { holdFirstShow } from '../shell/firstShow'
import { useDeviceManagers } from './useDeviceManagers'

export interface ListedDevice {
  deviceKey: string
  deviceInfo: { vendor_id: number; product_id: number }
}

export interface DeviceCardView {
  key: string
  name: string
  pidText: string
  productId: number
  picture?: string
  icon: string
  routeComponent?: string
}

/**
 * `list` names the page's list in what the window keeps ('diyScreen',
 * 'digitalDisplay'); `listed` turns true once the first listing answered.
 */
export function useDeviceListView(
  devices: Readonly<Ref<readonly ListedDevice[]>>,
  fallbackIcon: string,
  list: string,
  listed: Readonly<Ref<boolean>>,
) {
  const memory = createOpenDeviceMemory(pageSessionStorage(), list)
  // A reloaded page shows itself with the device page that was open, or
  // with the list once the device turns out to be gone, not empty between;
  // it asks for its devices at once rather than after the shell's start.
  let releaseShow = memory.waiting ? holdFirstShow() : null
  if (memory.waiting) useDeviceManagers().requestDeviceManagersRescan()
  const letShow = () => {
    const release = releaseShow
    releaseShow = null
    // After the device's page has mounted (and held the show for its own content).
    if (release) void nextTick(release)
  }
  const cards = computed<DeviceCardView[]>(() => {
    const list = devices.value
    const names = numberDuplicateNames(
      list.map((d) => productDisplayName(d.deviceInfo.vendor_id, d.deviceInfo.product_id)),
    )
    return list.map((d, i) => {
      const product = findProduct(d.deviceInfo.vendor_id, d.deviceInfo.product_id)
      return {
        key: d.deviceKey,
        name: names[i],
        pidText: pidLabel(d.deviceInfo.product_id),
        productId: d.deviceInfo.product_id,
        picture: product?.src,
        icon: product?.icon ?? fallbackIcon,
        routeComponent: product?.routeComponent,
      }
    })
  })

  const openKey = ref<string | null>(null)
  const openCard = computed(() => cards.value.find((c) => c.key === openKey.value) ?? null)

  watch(
    devices,
    (list) => {
      // The open device went away (unplugged, dropped after an error): back to the list.
      if (openKey.value !== null && !list.some((d) => d.deviceKey === openKey.value)) {
        openKey.value = null
        memory.closed()
      }
      // After a reload: the device that was open, once it is connected again.
      const again = memory.reopen(list.map((d) => d.deviceKey))
      if (again !== null && openKey.value === null) openKey.value = again
    },
    { immediate: true },
  )
  watch(
    listed,
    (done) => {
      if (done) letShow()
    },
    { immediate: true },
  )
  // Leaving the page for another: it opens on its list next time. An unload
  // (a reload) leaves no route, so the open device stays.
  onBeforeRouteLeave(() => memory.closed())

  return {
    cards,
    openCard,
    open: (key: string) => {
      openKey.value = key
      memory.opened(key)
    },
    close: () => {
      openKey.value = null
      memory.closed()
    },
  }
}
