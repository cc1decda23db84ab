import { describe, expect, it } from 'vitest'
import { createAnimation, effectFrame } from './curtainEffects'
import { groupAt, groupLayout, groupPosition, groupRect, sampleGroup, snapToGrid } from './curtainLayout'

describe('port groups on the grid', () => {
  it.each([
    [0, 'vertical', [1, 1, 0]],
    [-3, 'horizontal', [1, 1, 0]],
    [6, 'vertical', [2, 2, 3]],
    [6, 'horizontal', [2, 2, 3]],
    [7, 'vertical', [2, 2, 4]],
    [100, 'vertical', [2, 25, 50]],
    [100, 'horizontal', [25, 2, 50]],
    [108, 'vertical', [4, 14, 54]],
    [108, 'horizontal', [14, 4, 54]],
    [120, 'vertical', [6, 10, 60]],
    [120, 'horizontal', [10, 6, 60]],
    [240, 'vertical', [5, 25, 120]],
    [240, 'horizontal', [25, 5, 120]],
    // At most 120 colours, however many LEDs.
    [400, 'vertical', [5, 25, 120]],
  ] as const)('%d LEDs %s: columns, rows, colours', (n, placement, [cols, rows, colours]) => {
    const l = groupLayout(n, placement)
    expect([l.groupCols, l.groupRows, l.drawCount]).toEqual([cols, rows, colours])
    expect(l.groupCols * l.groupRows).toBeGreaterThanOrEqual(l.drawCount)
  })

  it('default places by port index; stored places are kept inside the grid', () => {
    const six = groupLayout(6, 'vertical')
    expect(groupPosition(0, six, {})).toEqual({ x: 11, y: 11 })
    expect(groupPosition(4, six, {})).toEqual({ x: 13, y: 13 })
    expect(groupPosition(9, six, {})).toEqual({ x: 11, y: 17 })
    expect(groupPosition(0, six, { x: 3, y: 4 })).toEqual({ x: 3, y: 4 })
    expect(groupPosition(0, six, { x: 30, y: -2 })).toEqual({ x: 23, y: 0 })
    // A full-height group can only sit at the top.
    expect(groupPosition(9, groupLayout(240, 'vertical'), {})).toEqual({ x: 10, y: 0 })
  })

  it('dragging snaps to the nearest cell and stops at the grid’s edge', () => {
    const g = groupRect(0, groupLayout(6, 'vertical'), { x: 0, y: 0 }, 'forward')
    expect(snapToGrid(639, 10, g)).toEqual({ x: 23, y: 0 })
    expect(snapToGrid(-50, 700, g)).toEqual({ x: 0, y: 23 })
    expect(snapToGrid(40, 64, g)).toEqual({ x: 2, y: 3 })
  })

  it('the last drawn group wins where groups overlap', () => {
    const l = groupLayout(6, 'vertical')
    const rects = [groupRect(0, l, { x: 0, y: 0 }, 'forward'), groupRect(1, l, { x: 1, y: 1 }, 'forward')]
    expect(groupAt(rects, 30, 30)?.port).toBe(1)
    expect(groupAt(rects, 5, 5)?.port).toBe(0)
    expect(groupAt(rects, 300, 300)).toBeNull()
  })
})

describe('sampling a group', () => {
  // Screen cells that name their own row and column.
  const colors = Array.from({ length: 625 }, (_, i) => [Math.floor(i / 25), i % 25, 7])
  const frame = effectFrame(createAnimation(), {
    mode: 6,
    colours: [],
    screenMode: 'fullscreen',
    spectrum: [],
    snapshot: { rows: 25, cols: 25, colors },
  })

  it('takes each cell’s centre, row by row; reverse order sends the last cell first', () => {
    const l = groupLayout(6, 'vertical')
    const forward = sampleGroup(frame, groupRect(0, l, { x: 3, y: 5 }, 'forward'))
    expect([...forward]).toEqual([5, 3, 7, 5, 4, 7, 6, 3, 7])
    const reverse = sampleGroup(frame, groupRect(0, l, { x: 3, y: 5 }, 'reverse'))
    expect([...reverse]).toEqual([6, 3, 7, 5, 4, 7, 5, 3, 7])
  })

  it('a 240-LED group gives 120 colours, 360 bytes, the last cell unused', () => {
    const l = groupLayout(240, 'horizontal')
    const bytes = sampleGroup(frame, groupRect(2, l, { x: 0, y: 20 }, 'forward'))
    expect(bytes.length).toBe(360)
    expect([...bytes.slice(357)]).toEqual([24, 19, 7])
  })
})
