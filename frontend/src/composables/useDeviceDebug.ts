// The device debug panel's state, one instance for the whole front end.
import { ref } from 'vue'
import { getWinusbDevices, scanHidDevicesDebug, type HidDeviceInfo, type WinUsbDeviceInfo } from '../api/devices'
import {
  createClickCounter,
  createDebugScanner,
  deviceSignature,
  isOurDevice,
  ourProductName,
} from '../logic/deviceDebug'
import { toHex4 } from '../logic/productCatalogue'

const visible = ref(false)
const hidDevices = ref<HidDeviceInfo[]>([])
const winusbDevices = ref<WinUsbDeviceInfo[]>([])
const scanning = ref(false)

const scanner = createDebugScanner(
  { hid: () => scanHidDevicesDebug(true), winusb: getWinusbDevices },
  (lists) => {
    hidDevices.value = lists.hid
    winusbDevices.value = lists.winusb
  },
  (busy) => (scanning.value = busy),
)

function setVisible(v: boolean) {
  visible.value = v
  if (v) scanner.start()
  else scanner.stop()
}

const show = () => setVisible(true)
const hide = () => setVisible(false)
const toggle = () => setVisible(!visible.value)
const onVersionClick = createClickCounter(toggle)

export function useDeviceDebug() {
  return {
    visible,
    hidDevices,
    winusbDevices,
    scanning,
    show,
    hide,
    toggle,
    onVersionClick,
    isOurDevice,
    ourProductName,
    toHex4,
    deviceSignature,
    scanAllDevices: scanner.scan,
  }
}
