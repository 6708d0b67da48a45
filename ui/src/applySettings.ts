// Hands the loaded settings document to the stores that use it: part of the
// start-up, loaded with the rest of the page once the start screen is on
// screen, so that the settings store imports none of the stores that write
// through it.

import { setMode, setTheme } from './themes';
import { setLanguage } from './i18n';
import { loadSettings, settingsSnapshot } from './stores/settings';
import { applyMeterDesign } from './stores/meterDesign.svelte';
import { loadDesktopOutputs } from './modes/desktopOutputs';

/**
 * Loads the stored settings document and hands the operator's preferences
 * and the Desktop outputs to their stores. Never fails; see `loadSettings`
 * for a load that is refused.
 */
export async function applyLoadedSettings(): Promise<void> {
  if (!(await loadSettings())) return;
  try {
    const d = settingsSnapshot();
    if (typeof d.theme === 'string') setTheme(d.theme);
    if (d.mode === 'light' || d.mode === 'dark') setMode(d.mode);
    if (typeof d.lang === 'string') setLanguage(d.lang);
    applyMeterDesign(d.meterDesign);
    if (d.desktopOutputs !== undefined) loadDesktopOutputs(d.desktopOutputs);
  } catch (err) {
    console.warn('settings: applying the loaded settings stopped:', err);
  }
}
