// Fakes of the host reject as the real one does: with the message text alone, never an Error.

/** Throws the way a host call rejects. */
export function hostRefuses(text: string): never {
  // eslint-disable-next-line @typescript-eslint/only-throw-error -- the host rejects with its message text, as the bridge does
  throw text;
}
