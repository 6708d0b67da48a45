// PLACEHOLDER — updates and web access have not landed yet. Whoever builds
// them points the imports in ../plugins.ts at the real module and deletes
// this file.

export const NEWS_URL = 'https://www.ostraval.ch/news/zoduraz/';

export const newsState = $state({ open: false, remoteOk: false, checked: false });

export function openNews(): void {
  newsState.open = true;
}

export function closeNews(): void {
  newsState.open = false;
}

/** The start-up probe of the news page; never rejects. */
export async function probeNews(): Promise<void> {
  newsState.checked = true;
}

/** The release check; never rejects. */
export async function checkForUpdate(_interactive = false): Promise<void> {}
