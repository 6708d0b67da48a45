// The page's start-up sequence, run by the page shell once it has mounted
// (with the start screen on view).

import { invoke } from './lib/bridge';
import { restoreTheme, setMode, setTheme } from './themes';
import { setLanguage } from './i18n';
import { loadSettings, settingsSnapshot } from './stores/settings';
import { applyMeterDesign } from './stores/meterDesign';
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

export interface StartupSteps {
  restoreTheme(): void;
  showMainWindow(): Promise<unknown>;
  applyLoadedSettings(): Promise<void>;
  listenDesktopEvents(): Promise<unknown>;
  listenMcuEvents(): Promise<unknown>;
  listenDhdEvents(): Promise<unknown>;
  listenEmberEvents(): Promise<unknown>;
  /** Fills the surface list; with `connect` false it connects nothing. */
  restoreZodurazs(options?: { connect?: boolean }): void;
  probeNews(): Promise<unknown>;
  checkForUpdate(interactive: boolean): Promise<unknown>;
}

// The links, the surface list and the update check are loaded once the
// window has been asked for: the start screen needs none of them.
type Plugins = typeof import('./plugins');
let plugins: Plugins | undefined;
let loading: Promise<Plugins> | undefined;
function loadPlugins(): Promise<Plugins> {
  loading ??= import('./plugins').then((m) => (plugins = m));
  return loading;
}

export const pageSteps: StartupSteps = {
  restoreTheme,
  showMainWindow: () => {
    const shown = invoke('show_main_window');
    loadPlugins().catch(() => {});
    return shown;
  },
  applyLoadedSettings,
  listenDesktopEvents: async () => (await loadPlugins()).listenDesktopEvents(),
  listenMcuEvents: async () => (await loadPlugins()).listenMcuEvents(),
  listenDhdEvents: async () => (await loadPlugins()).listenDhdEvents(),
  listenEmberEvents: async () => (await loadPlugins()).listenEmberEvents(),
  restoreZodurazs: (options) => {
    // Loaded by the listener steps, which always come first.
    if (!plugins) throw new Error('the surface list is not loaded');
    plugins.restoreZodurazs(options);
  },
  probeNews: async () => (await loadPlugins()).probeNews(),
  checkForUpdate: async (interactive) => (await loadPlugins()).checkForUpdate(interactive),
};

/** Pause between the last step and the working layout, in ms. */
export const READY_DELAY_MS = 280;

/**
 * Runs the steps in order, reporting progress (15, 75, 100) and calling
 * `onReady` 280 ms after the last step. Never rejects.
 *
 * Every listener is registered before any surface is restored, so that no
 * event of a connecting surface can arrive before its listener exists. When
 * a listener cannot be registered the surfaces are still put in their tabs,
 * but nothing is connected, and the rest of the sequence is skipped.
 */
export async function runStartup(
  steps: StartupSteps,
  onProgress: (percent: number) => void,
  onReady: () => void,
): Promise<void> {
  try {
    steps.restoreTheme();
  } catch (err) {
    console.warn('start-up: the theme could not be restored:', err);
  }

  try {
    steps.showMainWindow().catch(() => {});
  } catch {
    /* the start-up watchdog deals with a window that never shows */
  }

  try {
    await steps.applyLoadedSettings();
  } catch (err) {
    console.warn('start-up: loading the settings failed:', err);
  }

  let restoreAttempted = false;
  try {
    try {
      await steps.listenDesktopEvents();
    } catch (err) {
      console.warn('start-up: the desktop listener could not be registered:', err);
    }
    await steps.listenMcuEvents();
    await steps.listenDhdEvents();
    await steps.listenEmberEvents();
    restoreAttempted = true;
    steps.restoreZodurazs();
    onProgress(15);
    await steps.probeNews();
    onProgress(75);
    await steps.checkForUpdate(false);
  } catch (err) {
    console.warn('start-up: the rest of the start-up was skipped:', err);
    if (!restoreAttempted) {
      try {
        steps.restoreZodurazs({ connect: false });
      } catch (err2) {
        console.warn('start-up: the surface list could not be restored:', err2);
      }
    }
  }

  onProgress(100);
  setTimeout(onReady, READY_DELAY_MS);
}
