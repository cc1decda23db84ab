// Every percentage a page shows has one form, the number and the sign
// together ("38%"), in every language. Pages show it in a left-to-right
// isolate (<bdi dir="ltr">), so a right-to-left page never turns it round.
export const percentText = (value: number | string): string => `${value}%`
