// PLACEHOLDER — the DHD link's page side has not landed yet.
// Whoever builds it points the import in ../plugins.ts at the real module
// and deletes this file.

/** Registers the "dhd:event" listener once per page load. */
export async function listenDhdEvents(): Promise<void> {}
