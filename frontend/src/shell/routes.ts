// The route table: hash history, each page loaded on its first visit.
import {
  createRouter,
  createWebHashHistory,
  type RouteRecordRaw,
  type RouterHistory,
} from 'vue-router'
import { withKitComponents } from '../components/kitComponents'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'layout', redirect: '/hardwareMonitor', meta: { title: '硬件监控面板' } },
  {
    path: '/hardwareMonitor',
    name: 'hardwareMonitor',
    component: () => import('../pages/hardwareMonitor/index.vue'),
    meta: { title: '硬件监控面板' },
  },
  {
    path: '/digitalDisplay',
    name: 'digitalDisplay',
    component: withKitComponents(() => import('../pages/hidPage/index.vue')),
    meta: { title: '人机交互设备' },
  },
  {
    path: '/diyScreen',
    name: 'diyScreen',
    component: withKitComponents(() => import('../pages/winusbPage/index.vue')),
    meta: { title: 'DIY屏幕' },
  },
  { path: '/diyFanController', redirect: '/digitalDisplay' },
  {
    path: '/setting',
    name: 'setting',
    component: withKitComponents(() => import('../pages/settingPage/index.vue')),
    meta: { title: '设置' },
  },
  // Support only: reached by typing the address, never linked.
  { path: '/diagnostics', name: 'diagnostics', component: () => import('../pages/diagnostics/index.vue') },
  { path: '/404', name: '404', component: () => import('../pages/notFound/index.vue'), meta: { title: '404' } },
  { path: '/:pathMatch(.*)*', name: 'Any', redirect: '/404', meta: { title: '404' } },
]

export interface SidebarEntry {
  route: string
  label: string
  icon: string
}

export const SIDEBAR_ENTRIES: SidebarEntry[] = [
  { route: 'hardwareMonitor', label: 'sidebar.hardwareMonitor', icon: 'dashboard' },
  { route: 'digitalDisplay', label: 'sidebar.digitalDisplay', icon: 'digital_Display' },
  { route: 'diyScreen', label: 'sidebar.diyScreen', icon: 'tft' },
  { route: 'setting', label: 'sidebar.setting', icon: 'setting' },
]

export function createAppRouter(history: RouterHistory = createWebHashHistory()) {
  return createRouter({
    history,
    routes,
    scrollBehavior: () => ({ left: 0, top: 0 }),
  })
}
