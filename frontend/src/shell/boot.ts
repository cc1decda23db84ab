// The shell's boot: the steps that run once the root view is mounted, in a
// fixed order, each awaited. A failing step never stops the ones after it.
export interface BootStep {
  name: string
  run: () => Promise<unknown> | unknown
  /** Failures of this step are expected and not worth a console line. */
  quiet?: boolean
}

export async function runBootSteps(
  steps: BootStep[],
  report: (name: string, error: unknown) => void = (name, error) =>
    console.warn(`[boot] ${name} failed:`, error),
): Promise<string[]> {
  const failed: string[] = []
  for (const step of steps) {
    try {
      await step.run()
    } catch (e) {
      failed.push(step.name)
      if (!step.quiet) report(step.name, e)
    }
  }
  return failed
}
