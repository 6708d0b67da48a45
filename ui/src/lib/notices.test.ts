import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ listen: vi.fn() }));
vi.mock('./bridge', () => ({ listen: bridge.listen, invoke: vi.fn(), transformCallback: vi.fn() }));

async function fresh(lang: string) {
  vi.resetModules();
  let handler: ((e: { payload: unknown }) => void) | undefined;
  bridge.listen.mockImplementation(async (event: string, h: typeof handler) => {
    expect(event).toBe('app:notice');
    handler = h;
    return () => {};
  });
  const i18n = await import('../i18n');
  i18n.setLanguage(lang);
  const toasts = await import('../components/toasts.svelte');
  const notices = await import('./notices');
  await notices.listenNotices();
  return { send: (payload: unknown) => handler!({ payload }), toasts };
}

describe('notices of the back end', () => {
  beforeEach(() => {
    bridge.listen.mockReset();
  });

  it.each([
    [
      'en',
      { kind: 'settingsSetAside', file: '/d/settings.json.bad-20261215T200000Z' },
      'The stored settings could not be read. They were kept aside as /d/settings.json.bad-20261215T200000Z.',
    ],
    [
      'de',
      { kind: 'webProcessRestarted', reason: 'crash' },
      'Die Anzeige wurde unerwartet beendet und neu geladen. Bitte die Oberflächen prüfen.',
    ],
    [
      'en',
      { kind: 'webProcessRestarted', reason: 'unresponsive' },
      'The display stopped responding and was loaded again; what it had not saved may be lost. Check the surfaces.',
    ],
    [
      'en',
      { kind: 'tokensNotRestored', surfaces: ['Studio A', 'dhd-17'] },
      'The access tokens of these surfaces could not be restored on this machine and stay stored: Studio A, dhd-17. ' +
        'Type a new token to replace one.',
    ],
    [
      'fr',
      { kind: 'surfacesSetAside', loaded: 256, count: 99744, file: '/d/settings.json.surfaces-20261216T060000Z' },
      'Les réglages contiennent 99744 surfaces de plus que les 256 chargées. ' +
        'Elles ont été mises de côté dans /d/settings.json.surfaces-20261216T060000Z.',
    ],
    [
      'en',
      {
        kind: 'siteConfigLinesSkipped',
        file: '/d/zoduraz.cfg',
        lines: [{ line: 23, key: 'lawo_on' }, { line: 30 }],
      },
      'Lines 23 (lawo_on), 30 of /d/zoduraz.cfg are not valid UTF-8 and were ignored: what they set keeps its default. ' +
        'Save the file as UTF-8 and restart.',
    ],
  ])('%s: %j is shown as an error notice in the language', async (lang, payload, text) => {
    const { send, toasts } = await fresh(lang);
    send(payload);
    expect(toasts.toastList.map((t) => [t.kind, t.msg])).toEqual([['error', text]]);
  });

  it('the surfaces whose token could not be restored are marked by id', async () => {
    const { send } = await fresh('en');
    const tokens = await import('../stores/tokens.svelte');
    send({ kind: 'tokensNotRestored', surfaces: ['Studio A', 'dhd-17'], ids: ['dhd-1', 'dhd-17', 5] });
    expect(tokens.tokenMarks.unreadable).toEqual(['dhd-1', 'dhd-17']);
  });

  it('a notice of an unknown kind or shape is only logged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { send, toasts } = await fresh('en');
    for (const p of [{ kind: 'later' }, null, 'text']) send(p);
    expect(toasts.toastList).toHaveLength(0);
    expect(warn).toHaveBeenCalledTimes(3);
    warn.mockRestore();
  });
});
