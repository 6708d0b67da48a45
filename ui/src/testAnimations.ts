// The page's animations as the unit tests see them: every animation an
// element starts (Svelte's transitions among them) is tracked, so that a test
// can wait until the transitions it caused have run to their end instead of
// sleeping for about as long as they take.

const live = new Set<Animation>();
// The timers of the test DOM, as they were before any test faked them.
const realSetTimeout = globalThis.setTimeout;

export function trackAnimations(): void {
  // eslint-disable-next-line @typescript-eslint/unbound-method -- called below with the object's own `this`
  const animate = Element.prototype.animate;
  Element.prototype.animate = function (this: Element, ...args: Parameters<Element['animate']>) {
    const a = animate.apply(this, args);
    live.add(a);
    return a;
  };
}

const moving = (a: Animation) =>
  a.playState === 'running' || a.playState === 'paused' || a.playState === ('pending' as AnimationPlayState);

/**
 * Resolves once no animation is running any more and what ends with one (an
 * outro removing its element) has happened; fails after `limitMs`.
 */
export async function transitionsDone(limitMs = 10000): Promise<void> {
  const end = Date.now() + limitMs;
  for (;;) {
    for (const a of live) if (!moving(a)) live.delete(a);
    if (live.size === 0) break;
    if (Date.now() > end) throw new Error(`${live.size} animations still running after ${limitMs} ms`);
    await new Promise((r) => realSetTimeout(r, 5));
  }
  await new Promise((r) => realSetTimeout(r, 0));
}
