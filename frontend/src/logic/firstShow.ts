// When a page load has drawn what it came to show. After the web process
// ended, the window keeps the old page's last picture over the new one until
// it is told so: the shell is on its route and every part still bringing its
// content back (the monitor's first readings, the device page that was open,
// a screen's preview picture) has let go. Told once per load, after a paint.
export interface FirstShowDeps {
  /** Runs `fn` once what the page holds now has been painted. */
  afterPaint(fn: () => void): void
  /** Tells the window. */
  signal(): void
}

export interface FirstShow {
  /** Holds the showing back until the answered function is called (more calls do nothing). */
  hold(): () => void
  /** The shell has mounted its route's page. */
  ready(): void
  /** The window has been told. */
  readonly done: boolean
}

const nothing = () => {}

export function createFirstShow(d: FirstShowDeps): FirstShow {
  let holds = 0
  let ready = false
  let done = false
  let painting = false

  function check(): void {
    if (done || !ready || holds > 0 || painting) return
    painting = true
    d.afterPaint(() => {
      painting = false
      // Taken while the paint was on its way (a page mounting what was let go of).
      if (done || holds > 0) return
      done = true
      d.signal()
    })
  }

  return {
    hold() {
      if (done) return nothing
      holds++
      let released = false
      return () => {
        if (released) return
        released = true
        holds--
        check()
      }
    },
    ready() {
      ready = true
      check()
    },
    get done() {
      return done
    },
  }
}
