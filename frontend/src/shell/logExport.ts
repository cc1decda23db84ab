// Log export shared by the tray menu and the settings page.
import { invoke } from '../bridge/ipc'
import { saveDialog } from '../bridge/framework'

export type LogExportResult = 'cancelled' | 'ok' | 'empty'

export const PRODUCT_NAME = 'ZEPHYRLINE'

/** ZEPHYRLINE-logs-2025-03-04T05-06-07.zip for that moment in UTC. */
export function defaultLogFileName(now: Date): string {
  const stamp = now.toISOString().replace(/[:.]/g, '-').slice(0, 19)
  return `${PRODUCT_NAME}-logs-${stamp}.zip`
}

export interface LogExportDeps {
  save: typeof saveDialog
  exportZip: (destPath: string) => Promise<void>
  now: () => Date
}

const defaultDeps: LogExportDeps = {
  save: saveDialog,
  exportZip: (destPath) => invoke<void>('export_app_logs_zip', { destPath }),
  now: () => new Date(),
}

/** Asks for a path and writes the log there; failures other than an empty log are thrown. */
export async function exportLogsZip(deps: LogExportDeps = defaultDeps): Promise<LogExportResult> {
  const path = await deps.save({
    defaultPath: defaultLogFileName(deps.now()),
    filters: [{ name: 'ZIP', extensions: ['zip'] }],
  })
  if (!path) return 'cancelled'
  try {
    await deps.exportZip(path)
  } catch (e) {
    if (String(e).includes('NO_LOGS_TO_EXPORT')) return 'empty'
    throw e
  }
  return 'ok'
}
