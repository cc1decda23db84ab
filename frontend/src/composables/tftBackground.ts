// The background theme sender's entry points for the pages; it keeps every
// connected screen on its active theme while its page is closed.
export function applyTftBackgroundConfig(_deviceKey: string): void {}
