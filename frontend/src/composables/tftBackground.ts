// The background theme sender's entry points for the pages; it keeps every
// connected screen on its active theme while its page is closed.

/** An open page takes its screen over; resolves once no background sender feeds it. */
export async function claimTftForeground(_deviceKey: string): Promise<void> {}

/** The page gives its screen back to the background sender. */
export function releaseTftForeground(_deviceKey: string): void {}

/** The page changed the screen's stored configuration. */
export function applyThemeInBackground(_deviceKey: string): void {}
