// The page's shared transitions.

import { cubicOut, linear } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';

/** Moves in from `x` px to the right while fading in. */
export function slideIn(
  _node: Element,
  { x = 380, duration = 220 }: { x?: number; duration?: number } = {},
): TransitionConfig {
  return {
    duration,
    easing: cubicOut,
    css: (t, u) => `transform: translateX(${u * x}px); opacity: ${t};`,
  };
}

/** A plain linear fade. */
export function fadeLinear(node: Element, { duration = 150 }: { duration?: number } = {}): TransitionConfig {
  const target = Number(getComputedStyle(node).opacity) || 1;
  return { duration, easing: linear, css: (t) => `opacity: ${t * target};` };
}
