// PLACEHOLDER — the surface list has not landed yet. Whoever builds it
// points the imports in ../plugins.ts at the real module and deletes this
// file.

export interface PendingZoduraz {
  id: string;
  label: string;
}

export const zodurazList = $state<{ list: PendingZoduraz[] }>({ list: [] });

/** Fills the list from the settings document; with `connect` false nothing is connected. */
export function restoreZodurazs(_options?: { connect?: boolean }): void {
  zodurazList.list = [{ id: 'desktop-1', label: 'Desktop' }];
}

export function addZoduraz(): string {
  const id = `dhd-${Date.now()}`;
  zodurazList.list.push({ id, label: 'DHD Zoduraz' });
  return id;
}

export function removeZoduraz(id: string): void {
  const i = zodurazList.list.findIndex((z) => z.id === id);
  if (i >= 0) zodurazList.list.splice(i, 1);
}
