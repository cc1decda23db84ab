import { onMounted, ref, type Ref } from 'vue'
import { afterPaint } from '../shell/idle'

/**
 * True once the view has been drawn without it: a part of a view that can
 * come a frame later, so that the view's first drawing stops the page for
 * less (each part is its own task).
 */
export function useDrawnLater(): Ref<boolean> {
  const later = ref(false)
  onMounted(() => void afterPaint().then(() => (later.value = true)))
  return later
}
