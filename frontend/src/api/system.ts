// Settings kept by the back end (config.json) and start at logon.
import { invoke } from '../bridge/ipc'

export const checkAutostart = () => invoke<boolean>('check_autostart')
export const enableAutostart = () => invoke<boolean>('enable_autostart')
/** Answers false whatever happened to the task. */
export const disableAutostart = () => invoke<boolean>('disable_autostart')
export const readStartMinimized = () => invoke<boolean>('read_start_minimized')
export const writeStartMinimized = (enabled: boolean) => invoke<null>('write_start_minimized', { enabled })
export const writeLocaleConfig = (language: string) => invoke<null>('write_locale_config', { language })
