import { describe, expect, it } from 'vitest'
import { captureOutputSize, captureScale, composeDeviceFrame, encodeWithinLimit, type Rotation } from './frameCompose'

function recorder() {
  const calls: string[] = []
  const ctx = {
    fillStyle: '' as unknown,
    imageSmoothingEnabled: false,
    imageSmoothingQuality: 'low',
    save: () => calls.push('save'),
    restore: () => calls.push('restore'),
    fillRect: (...a: number[]) => calls.push(`fill ${a.join(',')}`),
    translate: (x: number, y: number) => calls.push(`translate ${x},${y}`),
    rotate: (r: number) => calls.push(`rotate ${Math.round((r * 180) / Math.PI)}`),
    drawImage: (img: unknown, ...a: number[]) => calls.push(`draw ${img} ${a.join(',')}`),
  }
  return { ctx, calls }
}

describe('device frames', () => {
  it.each([
    [false, false, 0.75, { width: 480, height: 360 }],
    [true, false, 1, { width: 640, height: 480 }],
    [false, true, 1, { width: 640, height: 480 }],
  ])('JPEG screen %s, video %s: scale %s gives %j on a 640 x 480 screen', (jpeg, video, scale, size) => {
    expect(captureScale(jpeg, video)).toBe(scale)
    expect(captureOutputSize({ width: 640, height: 480 }, scale)).toEqual(size)
  })

  it.each([
    [0, ['translate 240,180', 'draw under -240,-180,480,360', 'draw over -240,-180,480,360']],
    [90, ['translate 240,180', 'rotate 90', 'draw under -180,-240,360,480', 'draw over -180,-240,360,480']],
    [180, ['translate 240,180', 'rotate 180', 'draw under -240,-180,480,360', 'draw over -240,-180,480,360']],
    [270, ['translate 240,180', 'rotate 270', 'draw under -180,-240,360,480', 'draw over -180,-240,360,480']],
  ])('rotation %i turns the layers about the centre, swapping the box at quarter turns', (rotation, steps) => {
    const { ctx, calls } = recorder()
    composeDeviceFrame(ctx, { width: 480, height: 360 }, rotation as Rotation, ['under', 'over'], true)
    expect(calls).toEqual(['save', 'fill 0,0,480,360', ...steps, 'restore'])
    expect(ctx.imageSmoothingQuality).toBe('medium')
  })

  it('re-encodes a JPEG that is too big for its screen at lower qualities', async () => {
    const tried: number[] = []
    const sizes: Record<number, number> = { 0.66: 400_000, 0.51: 300_000, 0.36: 200_000 }
    const enc = async (q: number) => {
      tried.push(q)
      return new Uint8Array(sizes[q] ?? 500_000)
    }
    expect((await encodeWithinLimit(enc, 0.66, 262_144))?.length).toBe(200_000)
    expect(tried).toEqual([0.66, 0.51, 0.36])
    tried.length = 0
    expect((await encodeWithinLimit(enc, 0.66, null))?.length).toBe(400_000)
    expect(await encodeWithinLimit(async () => new Uint8Array(9e5), 0.66, 1000)).toBeNull()
  })
})
