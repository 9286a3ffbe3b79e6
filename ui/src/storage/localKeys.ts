// The localStorage keys besides the persisted store. Storage may be missing or refuse writes
// (private mode, a broken profile): reads then give nothing and writes are dropped.

export const SETTINGS_KEY = "tessary-settings";
export const LANGUAGE_KEY = "tessary_language";
export const EULA_ACCEPTED_KEY = "tessary_eula_accepted";
export const MANUAL_SYSTEM_KEY = "tessary.manualSystem";

export function localStore(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return localStore()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    localStore()?.setItem(key, value);
  } catch {
    // dropped: the value only lives for this page
  }
}

export function removeKey(key: string): void {
  try {
    localStore()?.removeItem(key);
  } catch {
    // dropped
  }
}

export const readManualSystem = (): string | null => readKey(MANUAL_SYSTEM_KEY);
export const writeManualSystem = (systemid: string): void => writeKey(MANUAL_SYSTEM_KEY, systemid);
export const removeManualSystem = (): void => removeKey(MANUAL_SYSTEM_KEY);

export const readStoredLanguage = (): string | null => readKey(LANGUAGE_KEY);
export const writeStoredLanguage = (code: string): void => writeKey(LANGUAGE_KEY, code);

/** Consent counts only for the exact value "1". */
export const readEulaAccepted = (): boolean => readKey(EULA_ACCEPTED_KEY) === "1";
export const writeEulaAccepted = (): void => writeKey(EULA_ACCEPTED_KEY, "1");
