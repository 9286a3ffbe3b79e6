/** A certificate fingerprint as people compare it: upper case, in pairs joined by ":". */
export function formatFingerprint(fingerprint: string): string {
  const text = fingerprint.toUpperCase();
  const pairs: string[] = [];
  for (let i = 0; i < text.length; i += 2) pairs.push(text.slice(i, i + 2));
  return pairs.join(":");
}
