// The components and directives the shell registers for every page.
export {}

declare module 'vue' {
  interface GlobalComponents {
    SvgIcon: (typeof import('./SvgIcon.vue'))['default']
    EmptyDeviceState: (typeof import('./EmptyDeviceState.vue'))['default']
    CyberSelect: (typeof import('./CyberSelect.vue'))['default']
    CyberSwitch: (typeof import('./CyberSwitch.vue'))['default']
  }
  interface GlobalDirectives {
    vCutTitle: (typeof import('./cutTitle'))['cutTitle']
  }
}
