// The settings document: the page's one record of everything that survives a
// restart. The page keeps it in memory, fills it once from `load_settings`
// and after every patch sends the whole document back through
// `save_settings`, one save at a time and in the order they were queued.
// Handing the loaded members to the stores that use them is the start-up's
// work (startup.ts), so that this store imports none of the stores that
// write through it.

import { invoke } from '../lib/bridge';
import { themeState } from '../themes';
import { languageState, translate, fillPlaceholders } from '../i18n';
import { dismissToast, showToast } from '../lib/toasts.svelte';
import { isPlainObject } from '../lib/plainObject';
import { tokensEdited } from './tokens.svelte';
import { NOTICE_TOAST_MS } from './notices';

/** One JSON object; the page owns its members (see settingsReaders.ts). */
export type SettingsDocument = Record<string, unknown>;

export const PREFERENCE_DELAY_MS = 400;

/**
 * A save whose answer has not come within this time counts as failed, so
 * that the saves queued behind it go on: one lost answer never holds every
 * later change of the run.
 */
export const SAVE_ANSWER_LIMIT_MS = 10_000;

let doc: SettingsDocument = {};
let chain: Promise<void> = Promise.resolve();
/** Saves queued on the chain that have not started yet. */
let waiting = 0;
let loadFailed = false;
let withheldWarned = false;
/** The failing save on view (its reason and toast) until a save succeeds. */
let saveFailure: { reason: string; toast: number } | null = null;
/** Surfaces whose token the operator was told is not kept. */
const toldNotKept = new Set<string>();
let preferenceTimer: ReturnType<typeof setTimeout> | null = null;

// The document is JSON and is saved as JSON, so a JSON round trip is an
// exact deep copy (and also unwraps reactive proxies handed in by views).
function jsonCopy<T>(v: T): T {
  return v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T);
}

/** The page's document becomes a copy of `value` (an empty object unless it is a JSON object). */
export function replaceSettings(value: unknown): void {
  doc = isPlainObject(value) ? jsonCopy(value) : {};
}

/** A deep copy of the document: changing it changes nothing. */
export function settingsSnapshot(): SettingsDocument {
  return jsonCopy(doc);
}

// A failed save stays on view until a save succeeds; a failure for another
// reason replaces it.
function reportSaveFailure(err: unknown): void {
  console.warn('settings: save_settings was rejected:', err);
  const reason = String(err);
  if (saveFailure?.reason === reason) return;
  if (saveFailure) dismissToast(saveFailure.toast);
  const toast = showToast(fillPlaceholders(translate('toast.saveFailed'), { error: reason }), 'error', Infinity);
  saveFailure = { reason, toast };
}

function surfaceName(id: string): string {
  const list = Array.isArray(doc.coresList) ? doc.coresList : [];
  const el = list.find((e) => isPlainObject(e) && e.id === id) as Record<string, unknown> | undefined;
  return typeof el?.label === 'string' && el.label !== '' ? el.label : id;
}

/** A save went through: the failure on view goes, and each token it could not keep is told once. */
function reportSaved(answer: unknown): void {
  if (saveFailure) dismissToast(saveFailure.toast);
  saveFailure = null;
  const notKept = isPlainObject(answer) && Array.isArray(answer.tokensNotKept) ? answer.tokensNotKept : [];
  for (const id of notKept.map(String)) {
    if (toldNotKept.has(id)) continue;
    toldNotKept.add(id);
    showToast(
      fillPlaceholders(translate('config.tokenNotKept'), { surface: surfaceName(id) }),
      'error',
      NOTICE_TOAST_MS,
    );
  }
}

/** Calls `save_settings` with `settings` and the surfaces whose token the operator has set, if any. */
function save(settings: SettingsDocument): Promise<unknown> {
  const edited = tokensEdited();
  return invoke('save_settings', edited.length > 0 ? { settings, tokensEdited: edited } : { settings });
}

/** The save's answer, or a rejection once SAVE_ANSWER_LIMIT_MS have passed without one. */
function saveWithLimit(settings: SettingsDocument): Promise<unknown> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject('no answer from the back end'), SAVE_ANSWER_LIMIT_MS);
  });
  return Promise.race([save(settings), limit]).finally(() => clearTimeout(timer));
}

function withheld(): boolean {
  if (!loadFailed) return false;
  if (!withheldWarned) {
    withheldWarned = true;
    console.warn('settings: the stored settings could not be loaded, so nothing is saved during this run');
  }
  return true;
}

async function runSave(): Promise<void> {
  waiting--;
  let answer: unknown;
  try {
    answer = await saveWithLimit(jsonCopy(doc));
  } catch (err) {
    reportSaveFailure(err);
    return;
  }
  reportSaved(answer);
}

/**
 * Replaces the document's members named in `patch` (whole, no deeper merge)
 * and queues one save of the whole document. The save starts once the
 * current work has finished and every earlier save has settled; it sends the
 * document as it stands then.
 */
export function updateSettings(patch: Record<string, unknown>): void {
  if (!isPlainObject(patch)) return;
  for (const [key, value] of Object.entries(patch)) doc[key] = jsonCopy(value);
  if (withheld()) return;
  waiting++;
  chain = chain.then(runSave);
}

function preferencesPatch(): SettingsDocument {
  return { theme: themeState.id, mode: themeState.mode, lang: languageState.lang };
}

/** Saves theme, colour mode and language 400 ms after the last call. */
export function persistPreferences(): void {
  if (preferenceTimer !== null) clearTimeout(preferenceTimer);
  preferenceTimer = setTimeout(() => {
    preferenceTimer = null;
    updateSettings(preferencesPatch());
  }, PREFERENCE_DELAY_MS);
}

/**
 * The page is going away: whatever has not reached the back end yet (a
 * pending preference save, saves still waiting on the chain) is sent now.
 * The back end answers calls in the order they arrive, so this save lands
 * after any save already under way.
 */
export function flushPendingSaves(): void {
  const preferencesPending = preferenceTimer !== null;
  if (preferencesPending) {
    clearTimeout(preferenceTimer!);
    preferenceTimer = null;
    Object.assign(doc, preferencesPatch());
  }
  if (!preferencesPending && waiting === 0) return;
  if (withheld()) return;
  save(jsonCopy(doc)).then(reportSaved, reportSaveFailure);
}

if (typeof window !== 'undefined') window.addEventListener('pagehide', flushPendingSaves);

/**
 * Loads the stored document; gives false when there is nothing to hand on.
 * Never fails. When the load is rejected, or answers something that is not
 * an object, the document stays empty and, so that the stored file is not
 * overwritten with defaults, nothing is saved for the rest of the run.
 */
export async function loadSettings(): Promise<boolean> {
  let loaded: unknown;
  try {
    loaded = await invoke('load_settings');
  } catch (err) {
    loadFailed = true;
    console.warn('settings: load_settings was rejected; starting from defaults:', err);
    return false;
  }
  if (!isPlainObject(loaded)) {
    // Not a settings document: what is stored is unknown, so keep it.
    loadFailed = true;
    console.warn('settings: load_settings answered something that is not an object; starting from defaults:', loaded);
  }
  try {
    replaceSettings(loaded);
  } catch (err) {
    console.warn('settings: applying the loaded settings stopped:', err);
    return false;
  }
  return true;
}

/** True when this run withholds every save because the load failed. */
export function savesWithheld(): boolean {
  return loadFailed;
}
