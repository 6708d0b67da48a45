// Deeply reactive records for plain TypeScript modules: views that read a
// field of the returned object (or of an element of a list inside it) redraw
// when that field changes.

export function reactive<T extends object>(initial: T): T {
  const state = $state(initial);
  return state;
}
