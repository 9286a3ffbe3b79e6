// Equality of stored values (text, numbers, plain objects and arrays, as IndexedDB keeps them).

/** Whether two stored values hold the same data; a missing member differs from any value. */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keysA = Object.keys(a);
  if (keysA.length !== Object.keys(b).length) return false;
  const objB = b as Record<string, unknown>;
  return keysA.every((key) => Object.hasOwn(objB, key) && sameRecord((a as Record<string, unknown>)[key], objB[key]));
}
