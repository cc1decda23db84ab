import { describe, expect, it } from 'vitest'
import {
  effectiveThemeFileName,
  isBuiltinThemeFile,
  isScrambledUserPackFile,
  normalizeThemeName,
  registerMediaExt,
  themeDisplayName,
  themeMediaKind,
  themeNameIsOwn,
  themePackFileName,
  themePackPaths,
} from './themeFiles'

const t = (key: string, p?: Record<string, string | number>) => (p ? `${key}(${JSON.stringify(p)})` : key)

describe('theme files', () => {
  it.each([
    ['640x480px03.mp4', 'mp4', true, false],
    [' 480x800px02.mp4 ', 'mp4', true, false],
    ['user-1700000000000.png', 'image', false, false],
    ['user-1.gif?v=2', 'gif', false, false],
    ['user-17.mp4.qz', 'mp4', false, true],
    ['user-17.QZ', 'image', false, true],
    ['user-.qz', 'image', false, false],
    ['photo.JPG', 'image', false, false],
  ])('%s is %s (built in: %s, pack: %s)', (name, kind, builtin, pack) => {
    expect(themeMediaKind(name)).toBe(kind)
    expect(isBuiltinThemeFile(name)).toBe(builtin)
    expect(isScrambledUserPackFile(name)).toBe(pack)
  })

  it('learns the medium of a pack file from its registered extension', () => {
    expect(effectiveThemeFileName('user-42.qz')).toBe('user-42.qz')
    registerMediaExt('user-42.qz', ' MP4 ')
    expect(effectiveThemeFileName('user-42.qz')).toBe('user-42.mp4')
    expect(themeMediaKind('user-42.qz')).toBe('mp4')
    registerMediaExt('user-42.qz', '')
    expect(themeMediaKind('user-42.qz')).toBe('image')
    registerMediaExt('clip.mp4', 'mp4')
    expect(effectiveThemeFileName('clip.mp4')).toBe('clip.mp4')
  })

  it.each([
    [{ fileName: 'x.png', name: '  Night  ' }, 'Night', true],
    [{ fileName: 'user-1.png', name: 'ليل' }, 'ليل', true],
    [{ fileName: 'user-1.png' }, 'device.themeCustomLabel', false],
    [{ fileName: '640x480px01.mp4', custom: true }, 'device.themeCustomLabel', false],
    [{ fileName: '12.mp4' }, 'device.themeBundledLabel({"index":"12"})', false],
    [{ fileName: '640x480px01.mp4' }, '640x480px01.mp4', true],
  ])('display name of %j: %s (its own: %s)', (theme, name, own) => {
    expect(themeDisplayName(theme, t)).toBe(name)
    expect(themeNameIsOwn(theme)).toBe(own)
  })

  it('names and paths of an export', () => {
    expect(themePackFileName({ fileName: 'user-1.png', name: 'a/b:c' })).toBe('a_b_c.qz')
    expect(themePackFileName({ fileName: 'user-1.mp4' })).toBe('user-1.qz')
    expect(themePackFileName({ fileName: ' ' })).toBe('theme.qz')
    expect(themePackFileName({ fileName: 'x', name: 'tab\there' })).toBe('tab_here.qz')
    expect(themePackFileName({ fileName: 'x', name: 'é'.repeat(80) })).toBe(`${'é'.repeat(64)}.qz`)
    expect(themePackPaths('/home/u/pack')).toEqual({ pack: '/home/u/pack.qz', preview: '/home/u/pack.jpg' })
    expect(themePackPaths('/home/u/Pack.QZ')).toEqual({ pack: '/home/u/Pack.QZ', preview: '/home/u/Pack.jpg' })
    expect(normalizeThemeName('  ')).toBeUndefined()
    expect(normalizeThemeName('x'.repeat(70))).toHaveLength(64)
  })
})
