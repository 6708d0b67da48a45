// Keeps keyboard focus inside the topmost open dialog and hands it back when
// the dialog closes. All traps share one stack; only the top one acts.

interface TrapRecord {
  returnTo: HTMLElement | null;
}

const stack: HTMLElement[] = [];
const records = new Map<HTMLElement, TrapRecord>();

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The focusable descendants of `container`, in document order. */
export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getClientRects().length > 0 && !el.closest('[inert]'),
  );
}

// A dialog playing its closing transition is inert: it takes no input, so
// the dialog below it is the one on top for keys and focus.
function leaving(c: HTMLElement): boolean {
  return c.closest('[inert]') !== null;
}

/** True while `container` is the topmost live trap that is not leaving. */
export function isTopTrap(container: Element | null | undefined): boolean {
  if (!container) return false;
  for (let i = stack.length - 1; i >= 0; i--) {
    if (!leaving(stack[i])) return stack[i] === container;
  }
  return false;
}

/** Number of live traps (for diagnostics and tests). */
export function trapDepth(): number {
  return stack.length;
}

function focusQuietly(el: HTMLElement | null | undefined): void {
  el?.focus({ preventScroll: true });
}

function initialFocus(container: HTMLElement): void {
  const marked = container.querySelector<HTMLElement>('[data-autofocus]');
  focusQuietly(marked ?? focusableIn(container)[0] ?? container);
}

/**
 * Starts a trap on a dialog's container (usable as a Svelte action). The
 * returned `destroy` ends it; call it when the container leaves the page.
 */
export function focusTrap(container: HTMLElement): { destroy(): void } {
  const active = document.activeElement;
  records.set(container, { returnTo: active instanceof HTMLElement ? active : null });
  stack.push(container);

  const onKeydown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !isTopTrap(container)) return;
    const items = focusableIn(container);
    if (items.length === 0) {
      e.preventDefault();
      focusQuietly(container);
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const current = document.activeElement;
    const outside = !current || !container.contains(current);
    if (e.shiftKey) {
      if (current === container || current === first || outside) {
        e.preventDefault();
        focusQuietly(last);
      }
    } else if (current === container || current === last || outside) {
      e.preventDefault();
      focusQuietly(first);
    }
  };

  const onFocusin = (e: FocusEvent) => {
    if (!isTopTrap(container)) return;
    const target = e.target;
    if (target instanceof Node && !container.contains(target)) initialFocus(container);
  };

  document.addEventListener('keydown', onKeydown, true);
  document.addEventListener('focusin', onFocusin);
  initialFocus(container);

  let destroyed = false;
  return {
    destroy() {
      if (destroyed) return;
      destroyed = true;
      document.removeEventListener('keydown', onKeydown, true);
      document.removeEventListener('focusin', onFocusin);
      const i = stack.indexOf(container);
      if (i >= 0) stack.splice(i, 1);
      const record = records.get(container);
      records.delete(container);
      const returnTo = record?.returnTo ?? null;

      // A dialog that replaced this one inherits the return target, so the
      // last of a chain hands focus back to where the first one took it.
      const current = document.activeElement;
      if (current && !container.contains(current)) {
        const heir = stack.find((c) => c.contains(current));
        if (heir) {
          const heirRecord = records.get(heir);
          if (heirRecord) heirRecord.returnTo = returnTo;
          return;
        }
      }
      if (returnTo && returnTo.isConnected) focusQuietly(returnTo);
    },
  };
}

/**
 * The Escape rule of every dialog: call from a window "keydown" listener.
 * Closes the dialog when it is open, is the topmost trap and no other dialog
 * has taken this key press yet.
 */
export function closeOnEscape(
  e: KeyboardEvent,
  open: boolean,
  container: Element | null | undefined,
  onclose: () => void,
): void {
  if (e.key !== 'Escape' || !open || e.defaultPrevented || !isTopTrap(container)) return;
  e.preventDefault();
  onclose();
}
