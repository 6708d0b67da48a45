// Updates and web access, page side: the maker's web host, the news probe
// and viewer state, and the update check and download behind the footer's
// update control.

import { invoke } from '../lib/bridge';
import { showToast } from '../lib/toasts.svelte';
import { translate } from '../i18n';

/** The maker's web host when the back end names none. */
export const DEFAULT_WEB_BASE = 'https://www.ostraval.ch';
export const NEWS_PATH = '/news/index.html';
export const FAQ_PATH = '/appdata/zoduraz_faq.html';

/** The maker's web host (the site configuration's `update_base`). */
export const webState = $state({ base: DEFAULT_WEB_BASE });

const ORIGIN = /^https:\/\/(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:\d{1,5})?$/;

/** Takes the back end's `update_base`; anything but an https origin is ignored. */
export async function loadWebBase(): Promise<void> {
  try {
    const base = await invoke<unknown>('update_base');
    if (typeof base === 'string' && ORIGIN.test(base)) webState.base = base;
  } catch (e) {
    console.warn('update base unavailable', e);
  }
}

export function newsUrl(): string {
  return webState.base + NEWS_PATH;
}

export function faqUrl(): string {
  return webState.base + FAQ_PATH;
}

// -- news --

export const newsState = $state({ open: false, remoteOk: false, checked: false });

export function openNews(): void {
  newsState.open = true;
}

export function closeNews(): void {
  newsState.open = false;
}

/** The start-up probe of the news page; never rejects. */
export async function probeNews(): Promise<void> {
  try {
    await loadWebBase();
    newsState.remoteOk = (await invoke<unknown>('probe_url', { url: newsUrl() })) === true;
  } catch {
    newsState.remoteOk = false;
  } finally {
    newsState.checked = true;
  }
}

// -- updates --

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'current' | 'error' | 'downloading';

export interface UpdateInfo {
  available: boolean;
  current: string;
  latest: string;
  url: string;
  sha256: string;
}

export const updateState = $state<{ state: UpdateStatus } & Omit<UpdateInfo, 'available'>>({
  state: 'idle',
  current: '',
  latest: '',
  url: '',
  sha256: '',
});

function readInfo(v: unknown): UpdateInfo | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const text = (k: string) => (typeof o[k] === 'string' ? o[k] : null);
  const [current, latest, url, sha256] = ['current', 'latest', 'url', 'sha256'].map(text);
  if (typeof o.available !== 'boolean' || current === null || latest === null || url === null || sha256 === null)
    return null;
  return { available: o.available, current, latest, url, sha256 };
}

/**
 * Checks for a newer release. Interactive: a newer one is downloaded at
 * once, otherwise "You are up to date"; a failed check says "Update failed"
 * (the start-up check stays quiet). Does nothing while checking or
 * downloading. Never rejects.
 */
export async function checkForUpdate(interactive = false): Promise<void> {
  if (updateState.state === 'checking' || updateState.state === 'downloading') return;
  updateState.state = 'checking';
  let info: UpdateInfo | null;
  try {
    info = readInfo(await invoke<unknown>('check_update'));
    if (!info) throw 'malformed answer';
  } catch (e) {
    console.warn('update check failed', e);
    updateState.state = 'error';
    if (interactive) showToast(translate('toast.updateFailed'), 'error');
    return;
  }
  updateState.current = info.current;
  updateState.latest = info.latest;
  updateState.url = info.url;
  updateState.sha256 = info.sha256;
  updateState.state = info.available ? 'available' : 'current';
  if (!interactive) return;
  if (info.available) await downloadUpdate();
  else showToast(translate('toast.upToDate'), 'success');
}

/**
 * Downloads, verifies and hands over the release of the last check; the
 * program ends when that works. A failure says "Update failed" and offers
 * the download again. Never rejects.
 */
export async function downloadUpdate(): Promise<void> {
  if (updateState.state !== 'available' || !updateState.url) return;
  updateState.state = 'downloading';
  showToast(translate('toast.downloadingUpdate'), 'info', 8000);
  try {
    await invoke('run_update', { url: updateState.url, sha256: updateState.sha256 });
  } catch (e) {
    console.warn('update download failed', e);
    updateState.state = 'available';
    showToast(translate('toast.updateFailed'), 'error');
  }
}
