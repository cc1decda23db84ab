// A reactive copy of a number that follows it in a few steps (see steppedTween).
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { createSteppedTween } from '../logic/steppedTween'

export function useSteppedValue(source: () => number): Readonly<Ref<number>> {
  const shown = ref(0)
  const tween = createSteppedTween((v) => (shown.value = v))
  watch(source, (v) => tween.set(v), { immediate: true })
  onBeforeUnmount(tween.stop)
  return shown
}
