// The component kit's right-to-left styles, given to its configuration layer
// for a right-to-left language: without them its button groups (radio
// buttons) keep left-to-right borders and lose their outer edges.
import {
  unstableButtonGroupRtl,
  unstableButtonRtl,
  unstableCardRtl,
  unstableCheckboxRtl,
  unstableCollapseRtl,
  unstableDialogRtl,
  unstableInputRtl,
  unstableMessageRtl,
  unstablePopoverRtl,
  unstableRadioRtl,
  unstableScrollbarRtl,
  unstableSelectRtl,
  unstableSpaceRtl,
  unstableTagRtl,
} from 'naive-ui'
import { textDirection } from './locales'

const RTL = [
  unstableButtonGroupRtl,
  unstableButtonRtl,
  unstableCardRtl,
  unstableCheckboxRtl,
  unstableCollapseRtl,
  unstableDialogRtl,
  unstableInputRtl,
  unstableMessageRtl,
  unstablePopoverRtl,
  unstableRadioRtl,
  unstableScrollbarRtl,
  unstableSelectRtl,
  unstableSpaceRtl,
  unstableTagRtl,
]

/** The kit's right-to-left styles for a locale; none for a left-to-right one. */
export function kitRtl(code: string): typeof RTL | undefined {
  return textDirection(code) === 'rtl' ? RTL : undefined
}
