import { afterEach, describe, expect, it } from 'vitest';
import { closeOnEscape, focusTrap, isTopTrap, trapDepth } from './focusTrap';

function dialog(...labels: string[]): HTMLElement {
  const c = document.createElement('div');
  c.tabIndex = -1;
  for (const label of labels) {
    const b = document.createElement('button');
    b.textContent = label;
    c.append(b);
  }
  document.body.append(c);
  return c;
}

function button(label: string): HTMLButtonElement {
  const b = document.createElement('button');
  b.textContent = label;
  document.body.append(b);
  return b;
}

/** Presses Tab where focus is; true when the trap took over the key. */
function tab(shift = false): boolean {
  const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e.defaultPrevented;
}

const focused = () => document.activeElement?.textContent ?? null;

const live: { destroy(): void }[] = [];
function trap(c: HTMLElement) {
  const t = focusTrap(c);
  live.push(t);
  return t;
}

afterEach(() => {
  for (const t of live.splice(0)) t.destroy();
  document.body.replaceChildren();
  expect(trapDepth()).toBe(0);
});

describe('focusTrap', () => {
  it('moves focus in and wraps Tab and Shift+Tab at both ends', () => {
    const d = dialog('close', 'middle', 'last');
    trap(d);
    expect(focused()).toBe('close');
    expect(tab(true)).toBe(true);
    expect(focused()).toBe('last');
    expect(tab()).toBe(true);
    expect(focused()).toBe('close');
    (d.children[1] as HTMLElement).focus();
    expect(tab()).toBe(false); // the browser moves on by itself
  });

  it('from the panel itself Tab goes to the first and Shift+Tab to the last', () => {
    const d = dialog('first', 'last');
    trap(d);
    d.focus();
    tab();
    expect(focused()).toBe('first');
    d.focus();
    tab(true);
    expect(focused()).toBe('last');
  });

  it.each([
    ['a marked element wins', ['a', 'b'], 1, 'b'],
    ['else the first focusable', ['a', 'b'], -1, 'a'],
  ])('initial focus: %s', (_n, labels, marked, want) => {
    const d = dialog(...labels);
    if (marked >= 0) d.children[marked].setAttribute('data-autofocus', '');
    trap(d);
    expect(focused()).toBe(want);
  });

  it('skips disabled and inert elements, and holds focus on an empty panel', () => {
    const d = dialog('off', 'on');
    (d.children[0] as HTMLButtonElement).disabled = true;
    trap(d);
    expect(focused()).toBe('on');
    live.pop()!.destroy();

    const empty = dialog();
    const inner = document.createElement('div');
    inner.setAttribute('inert', '');
    inner.append(button('asleep'));
    empty.append(inner);
    trap(empty);
    expect(document.activeElement).toBe(empty);
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(empty);
  });

  it('brings focus that wanders outside back to the top dialog only', () => {
    const outside = button('page');
    const lower = dialog('lower');
    trap(lower);
    const upper = dialog('upper-first', 'upper-last');
    trap(upper);
    expect(isTopTrap(upper)).toBe(true);
    expect(isTopTrap(lower)).toBe(false);
    outside.focus();
    expect(focused()).toBe('upper-first');
    (lower.children[0] as HTMLElement).focus();
    expect(focused()).toBe('upper-first');
  });

  it('hands focus back when it ends, unless the element is gone', () => {
    const trigger = button('menu');
    trigger.focus();
    trap(dialog('x')).destroy();
    expect(focused()).toBe('menu');

    trigger.focus();
    const t = trap(dialog('x'));
    trigger.remove();
    t.destroy();
    expect(focused()).toBe('x'); // stays where it was
  });

  it('carries the first return target along the About → history → About chain', () => {
    const trigger = button('menu');
    trigger.focus();
    const about = dialog('about-close', 'version');
    const aboutTrap = trap(about);
    (about.children[1] as HTMLElement).focus(); // the operator clicks the version

    // History opens while About is still leaving, then About goes.
    const history = dialog('history-close');
    const historyTrap = trap(history);
    expect(focused()).toBe('history-close');
    aboutTrap.destroy();
    about.remove();
    expect(focused()).toBe('history-close');

    // Closing history brings About back, then history goes.
    const about2 = dialog('about-close', 'version');
    const about2Trap = trap(about2);
    historyTrap.destroy();
    history.remove();
    expect(focused()).toBe('about-close');

    about2Trap.destroy();
    expect(focused()).toBe('menu');
  });
});

describe('Escape', () => {
  it('closes only the topmost open dialog, once per press', () => {
    const closed: string[] = [];
    const lower = dialog('lower');
    trap(lower);
    const upper = dialog('upper');
    trap(upper);
    const listeners = [
      (e: KeyboardEvent) => closeOnEscape(e, true, lower, () => closed.push('lower')),
      (e: KeyboardEvent) => closeOnEscape(e, true, upper, () => closed.push('upper')),
    ];
    // Whichever listener runs first, only the top dialog acts.
    for (const l of listeners) window.addEventListener('keydown', l);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    expect(closed).toEqual(['upper']);

    const taken = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    taken.preventDefault();
    window.dispatchEvent(taken);
    expect(closed).toEqual(['upper']);
    for (const l of listeners) window.removeEventListener('keydown', l);
  });

  it('a dialog playing its closing transition leaves keys and focus to the one below', () => {
    const closed: string[] = [];
    const lower = dialog('lower-first', 'lower-last');
    trap(lower);
    const upper = dialog('upper');
    trap(upper);
    upper.setAttribute('inert', '');
    const l = (e: KeyboardEvent) => {
      closeOnEscape(e, true, lower, () => closed.push('lower'));
      closeOnEscape(e, true, upper, () => closed.push('upper'));
    };
    window.addEventListener('keydown', l);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    window.removeEventListener('keydown', l);
    expect(closed).toEqual(['lower']);
    (lower.children[1] as HTMLElement).focus();
    expect(tab()).toBe(true);
    expect(focused()).toBe('lower-first');
  });

  it('does nothing for a closed dialog or another key', () => {
    const d = dialog('x');
    trap(d);
    let n = 0;
    closeOnEscape(new KeyboardEvent('keydown', { key: 'Escape' }), false, d, () => n++);
    closeOnEscape(new KeyboardEvent('keydown', { key: 'Enter' }), true, d, () => n++);
    expect(n).toBe(0);
  });
});
