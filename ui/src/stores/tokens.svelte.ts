// Access tokens during this run: the surfaces whose stored token could not be
// read on this machine (the page was handed "" for them), and the surfaces
// whose token the operator has set since the start (typed, changed or
// cleared). The saves name the latter, so that the back end keeps a stored
// token only for a surface whose "" is still the one it handed over.

export const tokenMarks = $state<{ unreadable: string[] }>({ unreadable: [] });

// eslint-disable-next-line svelte/prefer-svelte-reactivity -- read by the saves, never shown
const edited = new Set<string>();

/** The back end could not read the stored tokens of these surfaces. */
export function markTokensUnreadable(ids: readonly string[]): void {
  for (const id of ids) if (!edited.has(id) && !tokenMarks.unreadable.includes(id)) tokenMarks.unreadable.push(id);
}

/** The operator has set the token of surface `id`: what the page holds is theirs. */
export function markTokenEdited(id: string): void {
  edited.add(id);
  const i = tokenMarks.unreadable.indexOf(id);
  if (i >= 0) tokenMarks.unreadable.splice(i, 1);
}

/** True while the stored token of surface `id` could not be read and the operator has not set one. */
export function tokenUnreadable(id: string): boolean {
  return tokenMarks.unreadable.includes(id);
}

/** The surfaces whose token the operator has set during this run. */
export function tokensEdited(): string[] {
  return [...edited];
}
