// The page's one test for a JSON object: what settings, events and messages
// read members from. Arrays are lists, not objects, and are refused.

/** A non-null object that is not an array. */
export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
