import { describe, expect, it } from 'vitest'
import { createIdlePool } from './idlePool'

type Step = ['put', string, string] | ['take', string, string | null]

describe('createIdlePool', () => {
  it.each<[string, number, Step[], string[]]>([
    ['gives back what was put under the key, once', 2, [['put', 'a', 'A1'], ['take', 'b', null], ['take', 'a', 'A1'], ['take', 'a', null]], []],
    ['takes the longest kept first under one key', 3, [['put', 'a', 'A1'], ['put', 'a', 'A2'], ['take', 'a', 'A1'], ['take', 'a', 'A2']], []],
    ['lets the oldest go beyond the limit, whatever its key', 2, [['put', 'a', 'A1'], ['put', 'b', 'B1'], ['put', 'c', 'C1'], ['take', 'a', null], ['take', 'c', 'C1']], ['A1']],
    ['keeps nothing with a limit of 0', 0, [['put', 'a', 'A1'], ['take', 'a', null]], ['A1']],
  ])('%s', (_, limit, steps, letGoExpected) => {
    const gone: string[] = []
    const pool = createIdlePool<string>(limit, (item) => gone.push(item))
    for (const step of steps) {
      if (step[0] === 'put') pool.put(step[1], step[2])
      else expect(pool.take(step[1])).toBe(step[2])
    }
    expect(gone).toEqual(letGoExpected)
  })
})
