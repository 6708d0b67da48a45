// The page's one drag-and-drop controller. A view that accepts drops
// registers a handler for its drop kind; a drag carries a payload of some
// kind, and the hover key "kind:key" names the target under the pointer.

import { reactive } from '../lib/reactive.svelte';

export interface DragPayload {
  kind: string;
  [field: string]: unknown;
}

export type DropHandler = (key: string, payload: DragPayload) => void;

interface DragState {
  active: boolean;
  payload: DragPayload | null;
  mouseX: number;
  mouseY: number;
  hoverKey: string | null;
}

const state = reactive<DragState>({
  active: false,
  payload: null,
  mouseX: 0,
  mouseY: 0,
  hoverKey: null,
});

const handlers = new Map<string, DropHandler>();

interface PointerLike {
  clientX: number;
  clientY: number;
}

export const dragDrop = {
  get active(): boolean {
    return state.active;
  },
  get payload(): DragPayload | null {
    return state.payload;
  },
  get mouseX(): number {
    return state.mouseX;
  },
  get mouseY(): number {
    return state.mouseY;
  },
  get hoverKey(): string | null {
    return state.hoverKey;
  },

  begin(payload: DragPayload, e: PointerLike): void {
    state.payload = payload;
    state.mouseX = e.clientX;
    state.mouseY = e.clientY;
    state.active = true;
    state.hoverKey = null;
  },

  updateCursor(e: PointerLike): void {
    state.mouseX = e.clientX;
    state.mouseY = e.clientY;
  },

  setHover(key: string | null): void {
    if (state.hoverKey !== key) state.hoverKey = key;
  },

  registerDropKind(kind: string, handler: DropHandler): () => void {
    handlers.set(kind, handler);
    return () => {
      if (handlers.get(kind) === handler) handlers.delete(kind);
    };
  },

  end(key: string | null): void {
    const wasActive = state.active;
    const payload = state.payload;
    state.active = false;
    state.payload = null;
    state.hoverKey = null;
    if (!wasActive || typeof key !== 'string' || key === '' || !payload) return;
    const colon = key.indexOf(':');
    if (colon <= 0) return;
    const handler = handlers.get(key.slice(0, colon));
    handler?.(key.slice(colon + 1), payload);
  },
};
