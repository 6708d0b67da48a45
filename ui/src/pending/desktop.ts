// PLACEHOLDER — the desktop mixer's page side has not landed yet.
// Whoever builds it replaces this file with
//   export { listenDesktopEvents, loadDesktopOutputs } from '<the desktop module>';
// (or points the imports in startup.ts and stores/settings.ts at it).

/** Registers the "desktop:event" listener once per page load. */
export async function listenDesktopEvents(): Promise<void> {}

/** Takes the stored `desktopOutputs` member at start-up. */
export function loadDesktopOutputs(_value: unknown): void {}
