// Boot before the root view exists: colours first, so a dark-theme user never
// sees a light frame; then the guards; the stored language, so that no frame
// shows another one or the wrong direction; the font's faces for its texts and
// the shell's pictures, so that no text is laid out twice and the first frame
// has its background and logos; the root view and its plug-ins.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate'
import '@fontsource/nunito/400.css'
import '@fontsource/nunito/700.css'
import '@fontsource/nunito/800.css'
import './style.css'
import App from './App.vue'
import SvgIcon from './components/SvgIcon.vue'
import EmptyDeviceState from './components/EmptyDeviceState.vue'
import { CyberSelectStandIn, CyberSwitchStandIn } from './components/kitComponents'
import { cutTitle } from './components/cutTitle'
import { getLocale, i18n, loadedTexts, loadLocale } from './i18n'
import { startLocale } from './i18n/startLocale'
import { invoke } from './bridge/ipc'
import { applyThemeMode, readStoredThemeMode } from './theme/themeMode'
import { installShellGuards } from './shell/keyGuard'
import { installIconSprite } from './icons/sprite'
import { createAppRouter } from './shell/routes'
import { readyForFirstPaint } from './shell/firstPaint'
import { decodedImage, shellDrawing } from './shell/shellBackground'
import brandUrl from './assets/images/brand.svg'
import logoUrl from './assets/images/logo.svg'

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

const themeMode = readStoredThemeMode()
applyThemeMode(themeMode)
installShellGuards()
await startLocale({
  read: () => invoke('read_locale_config'),
  current: getLocale,
  load: loadLocale,
  sleep,
})
await readyForFirstPaint(
  { loadFont: (font, text) => document.fonts.load(font, text), decodePicture: decodedImage, sleep },
  { texts: loadedTexts(), pictures: [shellDrawing(themeMode), logoUrl, brandUrl] },
)

const pinia = createPinia()
pinia.use(piniaPluginPersistedstate)

const app = createApp(App)
app
  .component('SvgIcon', SvgIcon)
  .component('EmptyDeviceState', EmptyDeviceState)
  .component('CyberSelect', CyberSelectStandIn)
  .component('CyberSwitch', CyberSwitchStandIn)
  .directive('cut-title', cutTitle)
  .use(i18n)
  .use(createAppRouter())
  .use(pinia)
  .mount('#app')
// A reload or the web view's recovery unloads the page: stop the services first.
window.addEventListener('pagehide', () => app.unmount(), { once: true })

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => installIconSprite(), { once: true })
} else {
  installIconSprite()
}
