// The feedback form's state and rules, apart from its view: the checks, the
// payload for `send_feedback`, the status machine, the automatic clear after
// a successful send and the FAQ probe.

import { invoke } from '../lib/bridge';
import { translate } from '../i18n';
import { faqUrl } from '../update/update.svelte';

export const SUBJECTS = [
  ['general', 'feedback.subj.general'],
  ['bug', 'feedback.subj.bug'],
  ['feature', 'feedback.subj.feature'],
  ['question', 'feedback.subj.question'],
  ['other', 'feedback.subj.other'],
] as const;

export type Status = 'idle' | 'invalid' | 'invalidEmail' | 'sending' | 'sent' | 'error';

export const SUBJECT_PREFIX = 'Korvane Zoduraz: ';
/** After a successful send the form empties itself this much later. */
export const CLEAR_AFTER_MS = 3000;
const EMAIL_FORM = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export interface FeedbackPayload {
  displayName: string;
  fromEmail: string;
  subject: string;
  htmlBody: string;
  attachments: { name: string; mime: string; data: string }[];
}

/** The subject line of a subject key, in the current language. */
export function subjectText(key: string): string {
  const entry = SUBJECTS.find(([k]) => k === key);
  return SUBJECT_PREFIX + (entry ? translate(entry[1]) : key);
}

/** "name, company", leaving out the empty ones. */
export function displayName(name: string, company: string): string {
  return [name.trim(), company.trim()].filter((s) => s !== '').join(', ');
}

/** The status a send ends in before anything is sent, or null when the fields may go. */
export function checkFields(name: string, email: string, messageText: string): Status | null {
  if (name.trim() === '' || email.trim() === '' || messageText.trim() === '') return 'invalid';
  if (!EMAIL_FORM.test(email.trim())) return 'invalidEmail';
  return null;
}

export interface Editor {
  html(): string;
  text(): string;
  clear(): void;
}

export class FeedbackFormState {
  name = $state('');
  company = $state('');
  email = $state('');
  subject = $state<string>('general');
  status = $state<Status>('idle');
  error = $state('');
  faqReachable = $state(false);
  faqChecked = $state(false);
  faqSrc = $state('');

  #editor: Editor;
  #clearTimer: ReturnType<typeof setTimeout> | undefined;
  #disposed = false;

  constructor(editor: Editor) {
    this.#editor = editor;
  }

  async send(): Promise<void> {
    if (this.status === 'sending') return;
    this.#cancelClear();
    const bad = checkFields(this.name, this.email, this.#editor.text());
    if (bad) {
      this.status = bad;
      return;
    }
    this.status = 'sending';
    this.error = '';
    const payload: FeedbackPayload = {
      displayName: displayName(this.name, this.company),
      fromEmail: this.email.trim(),
      subject: subjectText(this.subject),
      htmlBody: this.#editor.html(),
      attachments: [],
    };
    try {
      await invoke('send_feedback', { payload });
      if (this.#disposed) return;
      this.status = 'sent';
      this.#clearTimer = setTimeout(() => {
        this.#clearTimer = undefined;
        this.clear();
      }, CLEAR_AFTER_MS);
    } catch (e) {
      if (this.#disposed) return;
      this.status = 'error';
      this.error = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
    }
  }

  /** Any edit keeps what the operator typed: the pending clear is called off. */
  edited(): void {
    this.#cancelClear();
  }

  emailTyped(): void {
    this.edited();
    if (this.status === 'invalid' || this.status === 'invalidEmail') this.status = 'idle';
  }

  messageTyped(): void {
    this.edited();
    if (this.status === 'invalid') this.status = 'idle';
  }

  clear(): void {
    this.#cancelClear();
    this.name = '';
    this.company = '';
    this.email = '';
    this.subject = 'general';
    this.#editor.clear();
    this.status = 'idle';
    this.error = '';
  }

  /** Probes the FAQ page; a failing probe counts as not reachable. */
  async probeFaq(): Promise<void> {
    const shownAt = Date.now();
    const address = faqUrl();
    let ok: boolean;
    try {
      ok = (await invoke<unknown>('probe_url', { url: address })) === true;
    } catch {
      ok = false;
    }
    if (this.#disposed) return;
    this.faqSrc = `${address}?t=${shownAt}`;
    this.faqReachable = ok;
    this.faqChecked = true;
  }

  /** The form is gone: nothing may change it any more. */
  dispose(): void {
    this.#disposed = true;
    this.#cancelClear();
  }

  #cancelClear(): void {
    if (this.#clearTimer !== undefined) clearTimeout(this.#clearTimer);
    this.#clearTimer = undefined;
  }
}
