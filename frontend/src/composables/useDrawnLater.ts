import { computed, nextTick, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { afterPaint } from '../shell/idle'

/**
 * How many frames the view has been drawn since it was put up, up to
 * `count`: the parts of a view that can come a frame or more later each go
 * at their own step, so that the view's first drawing, and each part's, stop
 * the page for less (each step is its own task).
 */
export function useDrawnInSteps(count: number): Readonly<Ref<number>> {
  const drawn = ref(0)
  let alive = true
  onMounted(async () => {
    while (drawn.value < count) {
      await afterPaint()
      if (!alive) return
      drawn.value++
      await nextTick()
    }
  })
  onBeforeUnmount(() => (alive = false))
  return drawn
}

/**
 * True once the view has been drawn without it: a part of a view that can
 * come a frame later, so that the view's first drawing stops the page for
 * less (each part is its own task).
 */
export function useDrawnLater(): Readonly<Ref<boolean>> {
  const drawn = useDrawnInSteps(1)
  return computed(() => drawn.value >= 1)
}

/**
 * How many of a list's items to draw: `first` of them a frame after the view
 * was put up, the rest a frame later (each its own, shorter, stop of the
 * page); items added later show at once.
 */
export function useShownInSteps(first: number): Readonly<Ref<number>> {
  const drawn = useDrawnInSteps(2)
  return computed(() => (drawn.value === 0 ? 0 : drawn.value === 1 ? first : Number.POSITIVE_INFINITY))
}
