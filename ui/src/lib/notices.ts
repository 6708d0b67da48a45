// Notices of the back end for the operator ("app:notice"): the shell keeps
// those raised before the page listens and hands them over once it does.

import { listen } from './bridge';
import { showToast } from '../components/toasts.svelte';
import { translate, fillPlaceholders } from '../i18n';
import { markTokensUnreadable } from '../stores/tokens.svelte';

export const NOTICE_EVENT = 'app:notice';
export const NOTICE_TOAST_MS = 12_000;

export interface Notice {
  kind: string;
  file?: string;
  reason?: string;
  /** tokensNotRestored: the names of the surfaces, and their ids. */
  surfaces?: unknown;
  ids?: unknown;
  /** surfacesSetAside: how many were loaded and how many were kept aside. */
  loaded?: number;
  count?: number;
  /** siteConfigLinesSkipped: the lines left out, each with the key it sets when known. */
  lines?: unknown;
}

// "23 (lawo_on), 30"
function skippedLines(lines: unknown): string {
  if (!Array.isArray(lines)) return '';
  return lines
    .filter((l): l is { line: unknown; key?: unknown } => l !== null && typeof l === 'object')
    .map((l) => (typeof l.key === 'string' && l.key !== '' ? `${String(l.line)} (${l.key})` : String(l.line)))
    .join(', ');
}

/** The operator's text of a notice; null for a kind this page does not know. */
export function noticeText(n: Notice): string | null {
  if (n.kind === 'settingsSetAside')
    return fillPlaceholders(translate('toast.settingsSetAside'), { file: String(n.file ?? '') });
  if (n.kind === 'webProcessRestarted')
    return translate(n.reason === 'unresponsive' ? 'toast.pageUnresponsive' : 'toast.pageRestarted');
  if (n.kind === 'tokensNotRestored') {
    const names = Array.isArray(n.surfaces) ? n.surfaces.map(String) : [];
    return fillPlaceholders(translate('toast.tokensNotRestored'), { surfaces: names.join(', ') });
  }
  if (n.kind === 'siteConfigLinesSkipped') {
    return fillPlaceholders(translate('toast.siteConfigLinesSkipped'), {
      lines: skippedLines(n.lines),
      file: String(n.file ?? ''),
    });
  }
  if (n.kind === 'surfacesSetAside') {
    return fillPlaceholders(translate('toast.surfacesSetAside'), {
      count: String(n.count ?? ''),
      loaded: String(n.loaded ?? ''),
      file: String(n.file ?? ''),
    });
  }
  return null;
}

export function listenNotices(): Promise<unknown> {
  return listen<Notice>(NOTICE_EVENT, (e) => {
    const p = e.payload;
    if (p && typeof p === 'object' && p.kind === 'tokensNotRestored' && Array.isArray(p.ids)) {
      markTokensUnreadable(p.ids.filter((id): id is string => typeof id === 'string'));
    }
    const text = p && typeof p === 'object' ? noticeText(p) : null;
    if (text === null) {
      console.warn('notice of an unknown kind:', p);
      return;
    }
    showToast(text, 'error', NOTICE_TOAST_MS);
  });
}
