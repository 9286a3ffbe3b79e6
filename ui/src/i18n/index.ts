import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { readStoredLanguage } from "../storage";
import { de } from "./locales/de";
import { en, type MessageKey, type TranslationTable } from "./locales/en";
import { es } from "./locales/es";
import { fr } from "./locales/fr";
import { it } from "./locales/it";
import { zh } from "./locales/zh";

export type { MessageKey, TranslationTable };

/** A text shown by key, so that it follows a change of language. */
export interface Message {
  key: MessageKey;
  params?: Record<string, string | number>;
}

/** The languages offered, in menu order; each name is written in its own language. */
export const LANGUAGES = [
  { code: "en", name: "English" },
  { code: "de", name: "Deutsch" },
  { code: "fr", name: "Français" },
  { code: "it", name: "Italiano" },
  { code: "es", name: "Español" },
  { code: "zh", name: "中文" },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]["code"];

export const translations: Record<LanguageCode, TranslationTable> = { en, de, fr, it, es, zh };

/** The language at start: the stored choice, else English. */
export function startLanguage(): string {
  return readStoredLanguage() || "en";
}

let initialised = false;

/**
 * Initialises the localisation framework once, synchronously, before the first render. A stored
 * code without a table shows the English texts, also when its base language has one. Placeholder values are inserted as they are:
 * React escapes them when it renders text, and nothing renders them as HTML.
 */
export function i18nSetup(): I18n {
  if (initialised) return i18next;
  initialised = true;
  void i18next.use(initReactI18next).init({
    resources: Object.fromEntries(
      Object.entries(translations).map(([code, table]) => [code, { translation: table }]),
    ),
    lng: startLanguage(),
    fallbackLng: "en",
    // "de-CH" has no table of its own and shows English, not German
    load: "currentOnly",
    ns: ["translation"],
    defaultNS: "translation",
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
    react: { useSuspense: false },
    showSupportNotice: false,
  });
  return i18next;
}

export { i18next as i18n };
