// PLACEHOLDER — the Ember+ link's page side has not landed yet.
// Whoever builds it points the import in ../plugins.ts at the real module
// and deletes this file.

/** Registers the "ember:event" listener once per page load. */
export async function listenEmberEvents(): Promise<void> {}
