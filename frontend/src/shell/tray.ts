// The tray icon "app-main-tray": created once per page, rebuilt on language
// and priority changes. Where there is no tray host the calls fail and the
// page carries on without it.
import { invoke } from '../bridge/ipc'
import { appInfo, assetUrl, insideFramework, resolveResource, tray } from '../bridge/framework'
import { t } from '../i18n'
import { exportLogsZip } from './logExport'
import { openMainWindow, quitApplication } from './windowControl'
import { TRAY_ID, buildTrayMenuItems, trayActionFor } from './trayMenu'
import logoUrl from '../assets/images/logo.svg'

let trayExists = false
let appName = ''
let menuListening = false

export function rememberAppName(name: string): void {
  appName = name
}

async function readAppName(): Promise<string> {
  try {
    appName = await appInfo.name()
  } catch {
    // keep what we had
  }
  return appName
}

async function readPriority(): Promise<string> {
  try {
    return await invoke<string>('read_process_priority')
  } catch {
    return 'normal'
  }
}

/** The menu resource in the current language. */
export async function buildTrayMenu(): Promise<number> {
  const priority = await readPriority()
  return tray.newMenu(buildTrayMenuItems(t, priority))
}

async function fetchBytes(url: string): Promise<Uint8Array | null> {
  try {
    const res = await fetch(url)
    if (!res.ok) return null
    return new Uint8Array(await res.arrayBuffer())
  } catch {
    return null
  }
}

// The application's own logo drawn to PNG: stands in for a missing icon file.
async function logoPng(): Promise<Uint8Array | null> {
  try {
    const img = new Image()
    img.src = logoUrl
    await img.decode()
    const canvas = document.createElement('canvas')
    canvas.width = canvas.height = 64
    canvas.getContext('2d')?.drawImage(img, 0, 0, 64, 64)
    const blob = await new Promise<Blob | null>((res) => canvas.toBlob(res, 'image/png'))
    return blob ? new Uint8Array(await blob.arrayBuffer()) : null
  } catch {
    return null
  }
}

async function loadTrayIcon(): Promise<Uint8Array | null> {
  try {
    const path = await resolveResource('icons/32x32.png')
    const bytes = await fetchBytes(assetUrl(path))
    if (bytes && bytes.length > 0) return bytes
  } catch {
    // next source
  }
  return logoPng()
}

async function onMenuItem(itemId: string): Promise<void> {
  const action = trayActionFor(itemId)
  if (!action) return
  switch (action.kind) {
    case 'open':
      await openMainWindow().catch((e) => console.error('[tray] open window failed', e))
      return
    case 'quit':
      await quitApplication()
      return
    case 'export':
      try {
        await exportLogsZip()
      } catch (e) {
        console.error('[tray] export logs', e)
      }
      return
    case 'priority':
      try {
        await invoke('set_process_priority', { priority: action.key })
      } catch (e) {
        console.error('[tray] set_process_priority', e)
        return
      }
      await refreshTrayMenu()
      return
  }
}

async function listenOnce(): Promise<void> {
  if (menuListening) return
  menuListening = true
  try {
    await tray.onMenu((id) => void onMenuItem(id))
    await tray.onClick((e) => {
      if (e.type === 'Click' && e.button === 'Left' && e.buttonState === 'Down') {
        openMainWindow().catch((err) => console.error('[tray] open window failed', err))
      }
    })
  } catch (e) {
    menuListening = false
    throw e
  }
}

export async function createTrayIcon(): Promise<void> {
  if (!insideFramework()) return
  if (!appName) await readAppName()
  // A reloaded page must not leave a second icon behind.
  await tray.removeById(TRAY_ID).catch(() => {})
  const icon = await loadTrayIcon()
  const menu = await buildTrayMenu()
  await listenOnce()
  await tray.create({
    id: TRAY_ID,
    tooltip: appName,
    menu,
    showMenuOnLeftClick: false,
    ...(icon ? { icon } : {}),
  })
  trayExists = true
}

export async function refreshTrayMenu(): Promise<void> {
  if (!trayExists) return
  try {
    await readAppName()
    const menu = await buildTrayMenu()
    await tray.setMenu(TRAY_ID, menu)
    await tray.setTooltip(TRAY_ID, appName)
  } catch (e) {
    console.warn('[tray] refresh failed', e)
  }
}
