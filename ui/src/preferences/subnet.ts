/**
 * The subnet of a typed network address: three dotted numbers 0..255, written plainly. A fourth
 * part (192.168.1.255, or anything after the third point) is dropped without a look.
 */
export function parseSubnet(text: string): string | null {
  const parts = text.trim().split(".");
  if (parts.length === 4) parts.pop();
  if (parts.length !== 3) return null;
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part)) return null;
    const value = Number(part);
    if (value > 255 || String(value) !== part) return null;
  }
  return parts.join(".");
}
