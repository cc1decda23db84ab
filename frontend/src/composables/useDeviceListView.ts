// The list-or-device view of a device page: the cards of the connected
// devices with numbered duplicate names, the device that is open, and the
// way back to the list when that device leaves the connected list.
import { computed, ref, watch, type Ref } from 'vue'
import { findProduct, numberDuplicateNames, pidLabel, productDisplayName } from '../logic/productCatalogue'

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

export function useDeviceListView(devices: Readonly<Ref<readonly ListedDevice[]>>, fallbackIcon: string) {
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

  // The open device went away (unplugged, dropped after an error): back to the list.
  watch(devices, (list) => {
    if (openKey.value !== null && !list.some((d) => d.deviceKey === openKey.value)) openKey.value = null
  })

  return {
    cards,
    openCard,
    open: (key: string) => void (openKey.value = key),
    close: () => void (openKey.value = null),
  }
}
