// One object per surface id, created on first use and kept until taken out.
export interface Registry<T> {
  /** The surface's object, created when it has none. */
  get(surfaceId: string): T;
  /** The surface's object, if it has one. */
  find(surfaceId: string): T | undefined;
  /** Removes the surface's object and gives it (undefined when there was none). */
  take(surfaceId: string): T | undefined;
  /** Every object, in the order they were made. */
  all(): T[];
}

export function registry<T>(create: (surfaceId: string) => T, onChange: () => void = () => {}): Registry<T> {
  const items = new Map<string, T>();
  return {
    get(surfaceId) {
      let item = items.get(surfaceId);
      if (!item) {
        item = create(surfaceId);
        items.set(surfaceId, item);
        onChange();
      }
      return item;
    },
    find: (surfaceId) => items.get(surfaceId),
    take(surfaceId) {
      const item = items.get(surfaceId);
      if (item === undefined) return undefined;
      items.delete(surfaceId);
      onChange();
      return item;
    },
    all: () => [...items.values()],
  };
}
