// The component kit's light and dark themes with the shell's colours.
import type { GlobalThemeOverrides } from 'naive-ui'
import type { ThemeMode } from './themeMode'

// A dialog stands out by a thin ring, not the kit's three wide blurred
// shadows: the web view paints on the CPU, and with those every repaint under
// an open dialog (its progress, a clip playing in it) cost the page's thread
// over a tenth of a second.
const dialogRing = (colour: string) => `0 0 0 1px ${colour}`

const light: GlobalThemeOverrides = {
  common: {
    primaryColor: '#8B2CF5',
    primaryColorHover: '#7C3AED',
    primaryColorPressed: '#6D28D9',
    primaryColorSuppl: '#C084FC',
    bodyColor: '#F8FAFC',
    cardColor: '#FFFFFF',
    modalColor: '#FFFFFF',
    popoverColor: '#FFFFFF',
    borderColor: '#E2E8F0',
    dividerColor: '#E2E8F0',
    textColor1: '#0F172A',
    textColor2: '#64748B',
    textColor3: '#94A3B8',
  },
  Card: { boxShadow: dialogRing('#E2E8F0') },
  Modal: { boxShadow: dialogRing('#E2E8F0') },
}

const dark: GlobalThemeOverrides = {
  common: {
    primaryColor: '#A855F7',
    primaryColorHover: '#C084FC',
    primaryColorPressed: '#9333EA',
    primaryColorSuppl: '#E879F9',
    bodyColor: '#050505',
    cardColor: '#101010',
    modalColor: '#101010',
    popoverColor: '#161616',
    borderColor: '#262626',
    dividerColor: '#1F1F1F',
    textColor1: '#F5F5F5',
    textColor2: '#A3A3A3',
    textColor3: '#737373',
    inputColor: '#121212',
    hoverColor: 'rgba(255, 255, 255, 0.04)',
    pressedColor: 'rgba(168, 85, 247, 0.2)',
  },
  Card: { boxShadow: dialogRing('#262626') },
  Modal: { boxShadow: dialogRing('#262626') },
  InternalSelection: {
    color: '#121212',
    colorActive: '#161616',
    textColor: '#F5F5F5',
    placeholderColor: '#737373',
  },
}

export function kitThemeOverrides(mode: ThemeMode): GlobalThemeOverrides {
  return mode === 'dark' ? dark : light
}
