// The product pictures compiled into the front end, found by file name: a
// catalogue path resolves to the picture whose name is its last segment.
import { pictureFileName } from '../logic/productCatalogue'

const urls = import.meta.glob('./images/products/*.{svg,png}', {
  eager: true,
  query: '?url',
  import: 'default',
}) as Record<string, string>

const byName = new Map(Object.entries(urls).map(([path, url]) => [pictureFileName(path), url]))

/** The picture's address, or undefined when none has that name. */
export function productPictureUrl(src: string | undefined): string | undefined {
  if (!src) return undefined
  const name = pictureFileName(src)
  return name === '' ? undefined : byName.get(name)
}
