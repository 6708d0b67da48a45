import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';

const invoke = vi.fn();
vi.mock('../lib/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import BottomBar from './BottomBar.svelte';
import {
  updateState,
  newsState,
  webState,
  checkForUpdate,
  downloadUpdate,
  probeNews,
  newsUrl,
  faqUrl,
  DEFAULT_WEB_BASE,
  type UpdateStatus,
} from './update.svelte';
import { toastList } from '../lib/toasts.svelte';
import { ticks } from '../testAsync';
import { setLanguage } from '../i18n';
import { APP_VERSION, MAKER_URL } from '../about/maker';

const flush = () => ticks(5);

const info = (available: boolean, latest = '35.1017') => ({
  available,
  current: APP_VERSION,
  latest,
  url: 'https://h/updates/zoduraz/korvane-zoduraz_amd64.deb',
  sha256: 'ab'.repeat(32),
});

// Answers by command; a function answer is called with the arguments.
function answers(table: Record<string, unknown>) {
  invoke.mockImplementation((cmd: string, args: unknown) => {
    if (!(cmd in table)) return Promise.reject(`unexpected ${cmd}`);
    const a = table[cmd];
    return typeof a === 'function' ? (a as (x: unknown) => Promise<unknown>)(args) : Promise.resolve(a);
  });
}

const toasts = () => toastList.map((t) => `${t.kind}:${t.msg}`);
const calls = () => invoke.mock.calls.map((c) => c[0]);

beforeEach(() => {
  invoke.mockReset();
  setLanguage('en');
  Object.assign(updateState, { state: 'idle', current: '', latest: '', url: '', sha256: '' });
  Object.assign(newsState, { open: false, remoteOk: false, checked: false });
  webState.base = DEFAULT_WEB_BASE;
  toastList.splice(0);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('checkForUpdate', () => {
  it.each([
    // interactive, answer, state after, toasts, further commands
    [false, info(false), 'current', [], []],
    [false, info(true), 'available', [], []],
    [false, { reject: 'update check failed: the release manifest could not be read' }, 'error', [], []],
    [true, info(false), 'current', ['success:You are up to date'], []],
    [true, { reject: 'no manifest' }, 'error', ['error:Update failed'], []],
    [true, { available: 'yes' }, 'error', ['error:Update failed'], []],
    [true, info(true), 'downloading', ['info:Downloading update …'], ['run_update']],
  ] as [boolean, unknown, UpdateStatus, string[], string[]][])(
    'interactive %s, answer %j → %s',
    async (interactive, answer, state, shown, more) => {
      answers({
        check_update: () => {
          const r = (answer as { reject?: string }).reject;
          return r ? Promise.reject(r) : Promise.resolve(answer);
        },
        run_update: () => new Promise(() => {}), // the program would end
      });
      void checkForUpdate(interactive);
      await flush();
      expect(updateState.state).toBe(state);
      expect(toasts()).toEqual(shown);
      expect(calls()).toEqual(['check_update', ...more]);
    },
  );

  it('copies the answer and never says up to date when nothing was read', async () => {
    answers({ check_update: info(true) });
    await checkForUpdate(false);
    expect({ ...updateState }).toEqual({ state: 'available', ...info(true), available: undefined });
  });

  it.each(['checking', 'downloading'] as UpdateStatus[])('does nothing while %s', async (state) => {
    updateState.state = state;
    await checkForUpdate(true);
    expect(invoke).not.toHaveBeenCalled();
    expect(updateState.state).toBe(state);
  });

  it('a second check while one runs does nothing', async () => {
    let answer!: (v: unknown) => void;
    const pending = new Promise((r) => (answer = r));
    answers({ check_update: () => pending });
    const first = checkForUpdate(true);
    await checkForUpdate(true);
    expect(calls()).toEqual(['check_update']);
    answer(info(false));
    await first;
    expect(updateState.state).toBe('current');
  });
});

describe('downloadUpdate', () => {
  it('passes the url and digest of the check; a refusal returns to available with "Update failed"', async () => {
    answers({ check_update: info(true), run_update: () => Promise.reject('checksum mismatch: expected a, got b') });
    await checkForUpdate(false);
    await downloadUpdate();
    expect(invoke).toHaveBeenLastCalledWith('run_update', { url: info(true).url, sha256: info(true).sha256 });
    expect(updateState.state).toBe('available');
    expect(toasts()).toEqual(['info:Downloading update …', 'error:Update failed']);
  });

  it.each([
    ['current', 'https://h/x.deb'],
    ['idle', 'https://h/x.deb'],
    ['available', ''],
  ] as [UpdateStatus, string][])('does nothing in state %s with url %j', async (state, url) => {
    Object.assign(updateState, { state, url });
    await downloadUpdate();
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('news probe and web base', () => {
  it.each([
    ['https://127.0.0.1:8443', true, 'https://127.0.0.1:8443'],
    ['https://[::1]:8443', false, 'https://[::1]:8443'],
    ['http://evil.example', true, DEFAULT_WEB_BASE],
    ['https://h.example/x" onload="', true, DEFAULT_WEB_BASE],
    [42, true, DEFAULT_WEB_BASE],
  ])('update_base %j, probe %s → news at %s', async (base, reachable, expectBase) => {
    answers({ update_base: base, probe_url: reachable });
    await probeNews();
    expect(invoke).toHaveBeenCalledWith('probe_url', { url: `${expectBase}/news/index.html` });
    expect({ ...newsState }).toEqual({ open: false, remoteOk: reachable, checked: true });
    expect(newsUrl()).toBe(`${expectBase}/news/index.html`);
    expect(faqUrl()).toBe(`${expectBase}/appdata/zoduraz_faq.html`);
  });

  it('a rejected probe or base counts as unreachable and still ends the probe', async () => {
    invoke.mockRejectedValue('bridge unavailable');
    await expect(probeNews()).resolves.toBeUndefined();
    expect({ ...newsState }).toEqual({ open: false, remoteOk: false, checked: true });
  });
});

describe('BottomBar', () => {
  it.each([
    ['idle', 'Check for Update', 'BUTTON'],
    ['current', 'Check for Update', 'BUTTON'],
    ['error', 'Check for Update', 'BUTTON'],
    ['available', 'Update available', 'BUTTON'],
    ['checking', 'Checking …', 'SPAN'],
    ['downloading', 'Downloading …', 'SPAN'],
  ] as [UpdateStatus, string, string][])('state %s shows %s', async (state, text, tag) => {
    answers({ app_version: APP_VERSION });
    Object.assign(updateState, { state, current: APP_VERSION, latest: '35.1017' });
    const r = render(BottomBar);
    const control = r.getByTestId('update-control').firstElementChild as HTMLElement;
    expect(control.tagName).toBe(tag);
    expect(control.textContent).toBe(text);
    if (state === 'available') expect(control.getAttribute('title')).toBe(`${APP_VERSION} → 35.1017`);
  });

  it('the version follows app_version; the button checks interactively; the maker link opens the site', async () => {
    answers({ app_version: '35.2001', check_update: info(false), open_url: null });
    const r = render(BottomBar);
    expect(r.getByTestId('footer-version').textContent).toBe(`Version ${APP_VERSION}`);
    await flush();
    expect(r.getByTestId('footer-version').textContent).toBe('Version 35.2001');
    await fireEvent.click(r.getByText('Check for Update'));
    await flush();
    expect(toasts()).toEqual(['success:You are up to date']);
    await fireEvent.click(r.getByTestId('footer-maker'));
    expect(invoke).toHaveBeenLastCalledWith('open_url', { url: MAKER_URL });
  });

  it('follows the language', async () => {
    answers({ app_version: APP_VERSION });
    setLanguage('de');
    const r = render(BottomBar);
    expect(r.getByTestId('update-control').textContent?.trim()).not.toBe('Check for Update');
  });
});
