import type en from './en'

type Full = typeof en
/** A complete table: every key of English. */
export type CompleteMessages = { [G in keyof Full]: { [K in keyof Full[G]]: string } }

/** The widget editor's keys that some translations have not caught up with. */
export type WidgetEditorKey =
  | 'widgetDataSource'
  | 'widgetStyleLabel'
  | 'widgetFontSize'
  | 'widgetColor'
  | 'widgetAppearance'
  | 'widgetActiveColor'
  | 'widgetInactiveColor'
  | 'widgetAddTitle'
  | 'widgetEditTitle'
  | 'widgetDelete'
  | 'widgetDragReorder'
  | 'widgetEdit'
  | `widgetSource_${string}`
  | 'widgetLayerUp'
  | 'widgetLayerDown'

type Without<T, K> = { [P in keyof T as P extends K ? never : P]: T[P] }

export type MessagesWithout<DeviceGap> = Without<CompleteMessages, 'device'> & {
  device: Without<CompleteMessages['device'], DeviceGap>
}
