// Framed pages: which of them the page may reach, how each is sandboxed,
// and the theme style written into our own framed pages.

/** The host page's value of a custom property, trimmed ("" when unset). */
export function hostVar(name: string, root: Element = document.documentElement): string {
  try {
    return getComputedStyle(root).getPropertyValue(name).trim();
  } catch {
    return '';
  }
}

/** True when `src` addresses a page of the program's own origin. */
export function isOwnOrigin(src: string): boolean {
  try {
    const url = new URL(src, location.href);
    return url.protocol === location.protocol && url.host === location.host;
  } catch {
    return false;
  }
}

/**
 * Sandbox of a framed page. Our own pages carry no script and are kept
 * reachable for the theme style; any other page (the news page) may run its
 * scripts and open popups, but keeps an opaque origin: it cannot reach the
 * program's page, its storage or the bridge, and it cannot navigate the
 * program's window.
 */
export function frameSandbox(src: string): string {
  return isOwnOrigin(src) ? 'allow-same-origin' : 'allow-scripts allow-popups';
}

/**
 * The document inside `frame` when it is a page of the program's own
 * origin, else null. Cross-origin frames are never touched. Never throws.
 */
export function reachableDocument(frame: HTMLIFrameElement | null | undefined): Document | null {
  if (!frame) return null;
  try {
    if (!isOwnOrigin(frame.getAttribute('src') ?? '')) return null;
    return frame.contentDocument ?? null;
  } catch {
    return null;
  }
}

// A colour as the theme variables write it: hex, a name or a colour function;
// nothing that could close the rule it is put in.
const SAFE_VALUE = /^[\w#%.,+\-/() ]+$/;

function safe(value: string): string {
  return SAFE_VALUE.test(value) ? value : '';
}

export const HELP_THEME_ID = 'kv-help-theme';

/**
 * The text of the theme style for a framed page: thin scrollbars in the
 * host's foreground (when `fg` is set), and for a themed page the accent and
 * its companions (when `accent` is set). "" when neither applies.
 */
export function helpThemeCss(fgValue: string, accentValue: string, themed: boolean): string {
  const fg = safe(fgValue.trim());
  const accent = safe(accentValue.trim());
  const rules: string[] = [];
  if (fg) {
    rules.push(
      `html { scrollbar-width: thin; scrollbar-color: color-mix(in srgb, ${fg} 24%, transparent) transparent; }`,
      `::-webkit-scrollbar { width: 10px; height: 10px; }`,
      `::-webkit-scrollbar-track { background: transparent; }`,
      `::-webkit-scrollbar-thumb { background: color-mix(in srgb, ${fg} 22%, transparent); border-radius: 6px; border: 2px solid transparent; background-clip: padding-box; }`,
    );
    if (accent) {
      rules.push(
        `::-webkit-scrollbar-thumb:hover { background: color-mix(in srgb, ${accent} 60%, transparent); background-clip: padding-box; }`,
      );
    }
  }
  if (themed && accent) {
    rules.push(
      `:root { --accent: ${accent}; --accent2: color-mix(in srgb, ${accent} 72%, #000); --tag-bg: color-mix(in srgb, ${accent} 14%, #1d1e19); --tag-text: color-mix(in srgb, ${accent} 78%, #f5f5ee); }`,
    );
  }
  return rules.join('\n');
}

/**
 * Writes the theme style into the framed page's head: creates the style
 * element the first time and replaces its text afterwards. Only pages of the
 * program's own origin are written; anything else is skipped. Never throws.
 */
export function writeHelpTheme(frame: HTMLIFrameElement | null | undefined, themed: boolean): boolean {
  const doc = reachableDocument(frame);
  if (!doc?.head) return false;
  const css = helpThemeCss(hostVar('--fg'), hostVar('--accent'), themed);
  if (css === '') return false;
  try {
    let style = doc.getElementById(HELP_THEME_ID);
    if (!style) {
      style = doc.createElement('style');
      style.id = HELP_THEME_ID;
      doc.head.appendChild(style);
    }
    style.textContent = css;
    return true;
  } catch {
    return false;
  }
}
