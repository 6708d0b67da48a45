import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';

const invoke = vi.fn();
vi.mock('../lib/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import AboutDrawer from './AboutDrawer.svelte';
import { transitionsDone as settle } from '../testAnimations';
import { deferred, ticks } from '../testAsync';
import { APP_VERSION, MAKER_URL, copyrightLine, groupSerial } from './maker';

const flush = () => ticks(5);

// Transitions end before unmounting: the test DOM rejects the promise of an
// animation cancelled half way.

beforeEach(() => invoke.mockReset());
afterEach(async () => {
  await settle();
  cleanup();
});

describe('serial grouping and copyright line', () => {
  it.each([
    ['SURF0123456789ABCDEF01234567', 'SURF-0123-4567-89AB-CDEF-0123-4567'],
    ['ABCDEFGHIJ', 'ABCD-EFGH-IJ'],
    ['ABCD', 'ABCD'],
    ['', ''],
  ])('%s shows as %s', (serial, shown) => {
    expect(groupSerial(serial)).toBe(shown);
  });

  it('keeps its 28-character serial at 34 characters on screen', () => {
    expect(groupSerial('SURF' + 'a'.repeat(24)).length).toBe(34);
  });

  it.each([
    [2026, '© 2024–2026 Ostraval'],
    [2024, '© 2024 Ostraval'],
  ])('copyright in %d: %s', (year, line) => {
    expect(copyrightLine(year)).toBe(line);
  });
});

describe('AboutDrawer identity', () => {
  function setup(props: Record<string, unknown> = {}) {
    const version = deferred<unknown>();
    const serial = deferred<unknown>();
    invoke.mockImplementation((cmd: string) => {
      if (cmd === 'app_version') return version.promise;
      if (cmd === 'machine_serial') return serial.promise;
      return Promise.resolve(null);
    });
    const r = render(AboutDrawer, { props: { open: true, ...props } });
    const versionButton = () => r.getByTestId('about-version');
    const serialRow = () => r.queryByTestId('about-serial');
    return { ...r, version, serial, versionButton, serialRow };
  }

  it('shows the built-in version first, then the answers; the serial is asked for after the version', async () => {
    const a = setup();
    expect(a.versionButton().textContent).toBe(APP_VERSION);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['app_version']);
    a.version.resolve(APP_VERSION);
    await flush();
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['app_version', 'machine_serial']);
    expect(a.serialRow()).toBeNull();
    a.serial.resolve('SURF0123456789ABCDEF01234567');
    await flush();
    expect(a.serialRow()!.textContent).toBe('SURF-0123-4567-89AB-CDEF-0123-4567');
  });

  it.each([
    { name: 'version refused, serial empty', version: ['reject', 'main window not found'], serial: ['resolve', ''] },
    { name: 'version not a text, serial refused', version: ['resolve', 42], serial: ['reject', 'failed'] },
  ])('$name: keeps the built-in version and shows no serial row', async ({ version, serial }) => {
    const a = setup();
    version[0] === 'reject' ? a.version.reject(version[1]) : a.version.resolve(version[1]);
    await flush();
    expect(invoke).toHaveBeenCalledWith('machine_serial');
    serial[0] === 'reject' ? a.serial.reject(serial[1]) : a.serial.resolve(serial[1]);
    await flush();
    expect(a.versionButton().textContent).toBe(APP_VERSION);
    expect(a.serialRow()).toBeNull();
  });

  it('asks once per page, not per opening, and adds the serial while open', async () => {
    const a = setup({ open: false });
    a.version.resolve(APP_VERSION);
    await flush();
    await a.rerender({ open: true });
    await settle();
    await a.rerender({ open: false });
    await settle();
    await a.rerender({ open: true });
    expect(a.serialRow()).toBeNull();
    a.serial.resolve('SURF00000000000000000000ABCD');
    await flush();
    expect(a.serialRow()!.textContent).toBe('SURF-0000-0000-0000-0000-0000-ABCD');
    expect(invoke).toHaveBeenCalledTimes(2);
  });
});

describe('AboutDrawer buttons', () => {
  function setup() {
    invoke.mockImplementation((cmd: string) =>
      cmd === 'app_version' ? Promise.resolve(APP_VERSION) : Promise.resolve(''),
    );
    const handlers = { onclose: vi.fn(), onhistory: vi.fn(), oncredits: vi.fn(), oneula: vi.fn() };
    const r = render(AboutDrawer, { props: { open: true, ...handlers } });
    return { ...r, ...handlers };
  }

  it('version, credits and EULA each call their own callback', async () => {
    const a = setup();
    await fireEvent.click(a.getByTestId('about-version'));
    await fireEvent.click(a.getByTestId('about-credits'));
    await fireEvent.click(a.getByTestId('about-eula'));
    for (const f of [a.onhistory, a.oncredits, a.oneula]) expect(f).toHaveBeenCalledTimes(1);
    expect(a.onclose).not.toHaveBeenCalled();
    expect(a.getByTestId('about-credits').textContent).toBe('Credits');
    expect(a.getByTestId('about-eula').textContent).toBe('EULA');
  });

  it('the copyright and the maker logo open the maker address; a refusal is only logged', async () => {
    const a = setup();
    await flush();
    invoke.mockClear();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    invoke.mockRejectedValueOnce('only http(s) URLs are allowed');
    const copyright = a.getByTestId('about-copyright');
    expect(copyright.getAttribute('title')).toBe(MAKER_URL);
    expect(copyright.textContent.trim()).toBe(copyrightLine(new Date().getFullYear()));
    await fireEvent.click(copyright);
    await flush();
    expect(warn).toHaveBeenCalledWith('open url failed', 'only http(s) URLs are allowed');
    await fireEvent.click(a.getByRole('img', { name: 'Ostraval' }).closest('button')!);
    expect(invoke.mock.calls).toEqual([
      ['open_url', { url: MAKER_URL }],
      ['open_url', { url: MAKER_URL }],
    ]);
    warn.mockRestore();
  });
});
