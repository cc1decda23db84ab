// The one pair of colour feeds of the front end: the smoothed audio spectrum
// and the latest screen snapshot, as values the curtain engines watch.
import { shallowRef, type ShallowRef } from 'vue'
import * as ambient from '../api/ambient'
import { createColourFeeds } from '../logic/colourFeeds'
import type { ScreenSnapshot } from '../logic/curtainEffects'

export const smoothedSpectrum: ShallowRef<readonly number[]> = shallowRef([])
export const screenSnapshot: ShallowRef<ScreenSnapshot | null> = shallowRef(null)

export const colourFeeds = createColourFeeds(ambient, {
  spectrum: (v) => (smoothedSpectrum.value = v),
  snapshot: (s) => (screenSnapshot.value = s),
})

export const {
  acquireAudioFeed,
  releaseAudioFeed,
  acquireScreenFeed,
  releaseScreenFeed,
  releaseAllFeeds,
  isAudioFeedInUse,
  isScreenFeedInUse,
} = colourFeeds
