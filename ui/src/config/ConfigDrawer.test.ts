import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async () => null),
  listen: vi.fn(),
  unlisten: vi.fn(),
  transformCallback: vi.fn(),
}));
const requestOutputDevices = vi.fn();
vi.mock('./audioTab', async (actual) => ({
  ...(await actual<object>()),
  requestOutputDevices: () => requestOutputDevices(),
}));

import ConfigDrawer from './ConfigDrawer.svelte';
import { meterDesignState } from '../stores/meterDesign.svelte';
import { replaceSettings, settingsSnapshot } from '../stores/settings';
import { setLanguage } from '../i18n';
import { transitionsDone } from '../testAnimations';

beforeEach(() => {
  replaceSettings({});
  meterDesignState.design = 'segments';
  requestOutputDevices.mockClear();
  setLanguage('en');
});
// Running transitions end before unmounting: the DOM used by the tests
// rejects the promise of an animation that is cancelled half way.

afterEach(async () => {
  await transitionsDone();
  cleanup();
});

function open(props: Record<string, unknown> = {}) {
  const onclose = vi.fn();
  const r = render(ConfigDrawer, { props: { open: true, onclose, ...props } });
  const radios = () => Array.from(r.container.querySelectorAll<HTMLInputElement>('input[name="cfg-meter-design"]'));
  const tab = (id: string) => r.container.querySelector<HTMLButtonElement>(`[role="tab"][data-tab="${id}"]`)!;
  return { ...r, onclose, radios, tab };
}

describe('configuration drawer', () => {
  it('shows nothing but its key listener while closed, and Escape then claims nothing', () => {
    const r = open({ open: false });
    expect(r.container.querySelector('[role="dialog"]')).toBeNull();
    const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    window.dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(false);
    expect(r.onclose).not.toHaveBeenCalled();
  });

  it('offers both meter designs with the current one chosen; choosing one switches every meter and saves it', async () => {
    const r = open();
    const dialog = r.getByRole('dialog');
    expect(dialog.getAttribute('aria-label')).toBe('Configuration');
    expect(r.radios().map((x) => [x.value, x.checked])).toEqual([
      ['segments', true],
      ['bar', false],
    ]);
    await fireEvent.click(r.radios()[1]);
    expect(meterDesignState.design).toBe('bar');
    expect(settingsSnapshot().meterDesign).toBe('bar');
    expect(r.container.querySelector('.choice.selected input')).toBe(r.radios()[1]);
    expect(r.onclose).not.toHaveBeenCalled();
  });

  it('previews the segments at -12 and -20 dBFS and the bar graph with its own scale', () => {
    const r = open();
    const cols = Array.from(r.container.querySelectorAll('.seg-col'));
    const colours = (col: Element) =>
      Array.from(col.querySelectorAll<HTMLElement>('.seg')).map((s) => s.style.background);
    const lit = (col: Element) => colours(col).filter((c) => !c.includes('--bg-ctrl'));
    expect(lit(cols[0])).toHaveLength(8);
    expect(lit(cols[0]).filter((c) => c.includes('249, 115, 22') || c === '#f97316')).toHaveLength(1);
    expect(lit(cols[1])).toHaveLength(5);
    const labels = Array.from(r.container.querySelectorAll('.bar-meter .mk')).map((t) => t.textContent);
    expect(labels).toEqual(['-40', '-30', '-20', '-10', '0', '+9', '+18']);
  });

  it('Escape, the overlay and the close button ask to close', async () => {
    const r = open();
    const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    window.dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(true);
    await fireEvent.click(r.container.querySelector('.overlay')!);
    await fireEvent.click(r.container.querySelector('.x')!);
    expect(r.onclose).toHaveBeenCalledTimes(3);
  });

  it('keeps its tab across closing and reads the device list whenever it opens on Audio', async () => {
    const r = open();
    expect(r.tab('system').getAttribute('aria-selected')).toBe('true');
    await fireEvent.click(r.tab('audio'));
    expect(r.tab('audio').getAttribute('aria-selected')).toBe('true');
    expect(r.container.querySelector('[data-testid="config-audio"]')).not.toBeNull();
    expect(requestOutputDevices).toHaveBeenCalledTimes(1);
    await r.rerender({ open: false });
    await transitionsDone();
    await r.rerender({ open: true });
    flushSync();
    expect(r.tab('audio').getAttribute('aria-selected')).toBe('true');
    expect(requestOutputDevices).toHaveBeenCalledTimes(2);
    await fireEvent.click(r.tab('system'));
    expect(requestOutputDevices).toHaveBeenCalledTimes(2);
  });

  it('follows a change of language at once', () => {
    const r = open();
    setLanguage('de');
    flushSync();
    expect(r.container.querySelector('h2')?.textContent).toBe('Konfiguration');
    expect(r.getByRole('dialog').getAttribute('aria-label')).toBe('Konfiguration');
    expect(r.container.querySelector('#cfg-meter-label')?.textContent).toBe('Pegelanzeige');
  });
});
