// One object per surface id, created on first use and kept until taken out.
export interface Registry<T> {
  /** The surface's object, created when it has none. */
  get(coreId: string): T;
  /** The surface's object, if it has one. */
  find(coreId: string): T | undefined;
  /** Removes the surface's object and gives it (undefined when there was none). */
  take(coreId: string): T | undefined;
  /** Every object, in the order they were made. */
  all(): T[];
}

export function registry<T>(create: (coreId: string) => T, onChange: () => void = () => {}): Registry<T> {
  const items = new Map<string, T>();
  return {
    get(coreId) {
      let item = items.get(coreId);
      if (!item) {
        item = create(coreId);
        items.set(coreId, item);
        onChange();
      }
      return item;
    },
    find: (coreId) => items.get(coreId),
    take(coreId) {
      const item = items.get(coreId);
      if (item === undefined) return undefined;
      items.delete(coreId);
      onChange();
      return item;
    },
    all: () => [...items.values()],
  };
}
