export function shownVersion(env?: Record<string, string | undefined>): string;
