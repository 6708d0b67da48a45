// Hands the application's accent colour to the framed version history.
import { hostVar, reachableDocument } from '../viewer/frames';

/** Sets --accent on the framed document's root to the host's accent. */
export function handAccent(frame: HTMLIFrameElement | null | undefined): void {
  const accent = hostVar('--accent');
  if (accent === '') return;
  const doc = reachableDocument(frame);
  if (!doc?.documentElement) return;
  doc.documentElement.style.setProperty('--accent', accent);
}
