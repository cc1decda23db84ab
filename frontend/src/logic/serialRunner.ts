// One run of a task at a time: calls made while it runs ask for one more run
// after it (however many they are), and every caller waits for that.
export function createSerialRunner(
  task: () => Promise<void>,
  opts: {
    /** Takes a failed run's error; without it the error ends the runs and reaches the callers. */
    onError?: (e: unknown) => void
    /** Asked before a rerun; false drops it. */
    more?: () => boolean
  } = {},
): () => Promise<void> {
  let running: Promise<void> | null = null
  let rerun = false
  const once = async () => {
    if (!opts.onError) return task()
    try {
      await task()
    } catch (e) {
      opts.onError(e)
    }
  }
  return () => {
    if (running) {
      rerun = true
      return running
    }
    running = (async () => {
      do {
        rerun = false
        await once()
      } while (rerun && (opts.more?.() ?? true))
    })().finally(() => (running = null))
    return running
  }
}
