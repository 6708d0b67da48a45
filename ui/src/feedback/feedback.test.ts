import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';

const invoke = vi.fn();
vi.mock('../lib/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { setLanguage } from '../i18n';
import { webState } from '../update/update.svelte';
import { CLEAR_AFTER_MS, FeedbackFormState, checkFields, displayName, subjectText } from './form.svelte';
import FeedbackForm from './FeedbackForm.svelte';
import FeedbackDrawer from './FeedbackDrawer.svelte';
import { transitionsDone } from '../testAnimations';
import { deferred, ticks } from '../testAsync';

const flush = () => ticks(6);

// A stand-in editor: its HTML and text as a test sets them.
function fakeEditor(html = '<p>Hello</p>', text = 'Hello') {
  const e = { html, text, cleared: 0 };
  return {
    e,
    editor: { html: () => e.html, text: () => e.text, clear: () => ((e.html = ''), (e.text = ''), e.cleared++) },
  };
}

function filled(editorText = 'Hello') {
  const { e, editor } = fakeEditor('<p>' + editorText + '</p>', editorText);
  const f = new FeedbackFormState(editor);
  f.name = ' Jane Roe ';
  f.email = ' jane@example.org ';
  return { f, e };
}

beforeEach(() => {
  invoke.mockReset();
  setLanguage('en');
});
afterEach(async () => {
  vi.useRealTimers();
  await transitionsDone();
  cleanup();
});

describe('checks', () => {
  it.each([
    ['Jane', 'jane@example.org', 'Hi', null],
    ['', 'jane@example.org', 'Hi', 'invalid'],
    ['  ', 'jane@example.org', 'Hi', 'invalid'],
    ['Jane', '', 'Hi', 'invalid'],
    ['Jane', 'jane@example.org', '   ', 'invalid'],
    ['Jane', 'jane@example.org', '', 'invalid'], // a message of only an image has no text
    ['Jane', 'jane@example', 'Hi', 'invalidEmail'],
    ['Jane', 'ja ne@example.org', 'Hi', 'invalidEmail'],
    ['Jane', 'jane@@example.org', 'Hi', 'invalidEmail'],
    ['Jane', '  jane@example.org  ', 'Hi', null],
  ])('name %j, e-mail %j, text %j → %s', (name, email, text, status) => {
    expect(checkFields(name, email, text)).toBe(status);
  });

  it.each([
    ['Jane Roe', '', 'Jane Roe'],
    [' Jane Roe ', ' Acme AG ', 'Jane Roe, Acme AG'],
    ['', 'Acme AG', 'Acme AG'],
    ['', '', ''],
  ])('display name of %j and %j is %j', (name, company, shown) => {
    expect(displayName(name, company)).toBe(shown);
  });

  it.each([
    ['en', 'bug', 'Korvane Zoduraz: Report a bug'],
    ['en', 'general', 'Korvane Zoduraz: General'],
    ['de', 'feature', 'Korvane Zoduraz: Funktionswunsch'],
    ['en', 'unknown-key', 'Korvane Zoduraz: unknown-key'],
  ])('subject in %s for %s', (lang, key, text) => {
    setLanguage(lang);
    expect(subjectText(key)).toBe(text);
  });
});

describe('status machine', () => {
  it('sends the payload and shows sent; a second Send waits for the answer', async () => {
    const answer = deferred<unknown>();
    invoke.mockReturnValue(answer.promise);
    const { f } = filled();
    f.company = 'Acme AG';
    f.subject = 'question';
    const sending = f.send();
    expect(f.status).toBe('sending');
    await f.send();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('send_feedback', {
      payload: {
        displayName: 'Jane Roe, Acme AG',
        fromEmail: 'jane@example.org',
        subject: 'Korvane Zoduraz: Question / Support',
        htmlBody: '<p>Hello</p>',
        attachments: [],
      },
    });
    answer.resolve(null);
    await sending;
    expect(f.status).toBe('sent');
  });

  it('a refusal shows its text, keeps the content, and Send works again', async () => {
    invoke.mockRejectedValueOnce("Invalid e-mail address: 'x'");
    const { f, e } = filled();
    await f.send();
    expect(f.status).toBe('error');
    expect(f.error).toBe("Invalid e-mail address: 'x'");
    expect(f.name).toBe(' Jane Roe ');
    expect(e.cleared).toBe(0);
    invoke.mockResolvedValueOnce(null);
    await f.send();
    expect(f.status).toBe('sent');
    expect(f.error).toBe('');
  });

  it.each([
    ['emailTyped', 'invalid', 'idle'],
    ['emailTyped', 'invalidEmail', 'idle'],
    ['messageTyped', 'invalid', 'idle'],
    ['messageTyped', 'invalidEmail', 'invalidEmail'],
    ['edited', 'invalid', 'invalid'], // name and company do not reset it
    ['emailTyped', 'error', 'error'],
  ] as const)('%s turns %s into %s', (typed, from, to) => {
    const { f } = filled();
    f.status = from;
    f[typed]();
    expect(f.status).toBe(to);
  });

  it('nothing is sent while a check fails', async () => {
    const { f } = filled('');
    await f.send();
    expect(f.status).toBe('invalid');
    const { f: g } = filled();
    g.email = 'jane@nowhere';
    await g.send();
    expect(g.status).toBe('invalidEmail');
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('clear after a successful send', () => {
  async function sent() {
    vi.useFakeTimers();
    invoke.mockResolvedValue(null);
    const r = filled();
    await r.f.send();
    expect(r.f.status).toBe('sent');
    return r;
  }

  it('empties the form 3000 ms later', async () => {
    const { f, e } = await sent();
    vi.advanceTimersByTime(CLEAR_AFTER_MS - 1);
    expect(f.name).toBe(' Jane Roe ');
    vi.advanceTimersByTime(1);
    expect([f.name, f.company, f.email, f.subject, f.status, e.cleared]).toEqual(['', '', '', 'general', 'idle', 1]);
  });

  it.each(['edited', 'emailTyped', 'messageTyped', 'dispose'] as const)('is called off by %s', async (action) => {
    const { f, e } = await sent();
    f[action]();
    f.name = 'typed after sending';
    vi.advanceTimersByTime(CLEAR_AFTER_MS * 2);
    expect(f.name).toBe('typed after sending');
    expect(e.cleared).toBe(0);
  });
});

describe('FeedbackForm and FeedbackDrawer', () => {
  function answer(probe: boolean | Error = true) {
    webState.base = 'https://127.0.0.1:8443'; // the site's update_base, read at start-up
    invoke.mockImplementation((cmd: string) => {
      if (cmd === 'probe_url') return probe instanceof Error ? Promise.reject(probe) : Promise.resolve(probe);
      if (cmd === 'send_feedback') return Promise.resolve(null);
      return Promise.reject('unknown');
    });
  }

  it('fills, sends and says "Message sent!"', async () => {
    answer();
    const { getByLabelText, getByTestId, getByText } = render(FeedbackForm, { compact: true });
    await fireEvent.input(getByLabelText('First / Last Name'), { target: { value: 'Jane' } });
    await fireEvent.input(getByLabelText('E-Mail'), { target: { value: 'jane@example.org' } });
    const message = getByTestId('feedback-message');
    message.innerHTML = '<b>Broken</b> fader';
    await fireEvent.input(message);
    await fireEvent.click(getByText('Send'));
    await flush();
    const call = invoke.mock.calls.find((c) => c[0] === 'send_feedback');
    expect(call?.[1].payload).toMatchObject({ displayName: 'Jane', htmlBody: '<b>Broken</b> fader' });
    expect(getByTestId('feedback-status').textContent).toContain('Message sent!');
  });

  it('a refusal is shown as text after "Send failed:"', async () => {
    answer();
    invoke.mockImplementation((cmd: string) =>
      cmd === 'send_feedback' ? Promise.reject('permanent error (554): <b>no</b>') : Promise.resolve(false),
    );
    const { getByLabelText, getByTestId, getByText } = render(FeedbackForm, { compact: true });
    await fireEvent.input(getByLabelText('First / Last Name'), { target: { value: 'Jane' } });
    await fireEvent.input(getByLabelText('E-Mail'), { target: { value: 'jane@example.org' } });
    getByTestId('feedback-message').textContent = 'Hi';
    await fireEvent.click(getByText('Send'));
    await flush();
    const status = getByTestId('feedback-status');
    expect(status.textContent?.trim()).toBe('Send failed: permanent error (554): <b>no</b>');
    expect(status.querySelector('b')).toBeNull();
  });

  it.each([
    [true, 'frame'],
    [false, 'none'],
    [new Error('no probe_url'), 'none'],
  ])('full layout: probe %s shows the FAQ %s', async (probe, shown) => {
    answer(probe);
    const { getByTestId } = render(FeedbackForm, { compact: false });
    await flush();
    expect(invoke).toHaveBeenCalledWith('probe_url', { url: 'https://127.0.0.1:8443/appdata/zoduraz_faq.html' });
    const faq = getByTestId('feedback-faq');
    const frame = faq.querySelector('iframe');
    if (shown === 'frame') {
      expect(frame?.getAttribute('src')).toMatch(/^https:\/\/127\.0\.0\.1:8443\/appdata\/zoduraz_faq\.html\?t=\d+$/);
      expect(frame?.getAttribute('sandbox')).toBe('allow-same-origin allow-scripts');
    } else {
      expect(frame).toBeNull();
      expect(faq.textContent).toContain('FAQ not available.');
    }
  });

  it('the drawer shows the compact form only while open, probes each time, and Escape closes it', async () => {
    answer();
    const onclose = vi.fn();
    const { getByRole, queryByTestId, rerender } = render(FeedbackDrawer, { open: true, onclose });
    await flush();
    const panel = getByRole('dialog');
    expect(panel.getAttribute('aria-label')).toBe('Feedback');
    expect(panel.style.zIndex).toBe('207');
    expect(queryByTestId('feedback-form')).not.toBeNull();
    expect(queryByTestId('feedback-faq')).toBeNull();
    expect(invoke.mock.calls.filter((c) => c[0] === 'probe_url')).toHaveLength(1);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
    await rerender({ open: false, onclose });
    await transitionsDone();
    expect(queryByTestId('feedback-form')).toBeNull();
    await rerender({ open: true, onclose });
    await flush();
    expect(invoke.mock.calls.filter((c) => c[0] === 'probe_url')).toHaveLength(2);
    expect((queryByTestId('feedback-message') as HTMLElement).innerHTML).toBe('');
  });
});
