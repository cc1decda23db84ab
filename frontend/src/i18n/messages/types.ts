import type en from './en'

type Full = typeof en
/** A complete table: every key of English, and no other. Every table is one. */
export type CompleteMessages = { [G in keyof Full]: { [K in keyof Full[G]]: string } }
