import { render, screen } from "@testing-library/react";
import { useTranslation } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import { LANGUAGE_KEY } from "../storage";
import { LANGUAGES, i18nSetup, startLanguage, translations, type MessageKey } from "./index";

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
const english = translations.en;
const keys = Object.keys(english) as MessageKey[];

describe("translation tables", () => {
  it("cover the language list, in its order", () => {
    expect(LANGUAGES.map((l) => l.code)).toEqual(["en", "de", "fr", "it", "es", "zh"]);
    expect(LANGUAGES.map((l) => l.name)).toEqual(["English", "Deutsch", "Français", "Italiano", "Español", "中文"]);
    expect(Object.keys(translations).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
  });

  it.each(LANGUAGES.map((l) => l.code))("%s has every key, with text and the same placeholders", (code) => {
    const table = translations[code];
    expect(Object.keys(table).sort()).toEqual([...keys].sort());
    for (const key of keys) {
      expect(table[key].trim(), `${code}.${key}`).not.toBe("");
      expect(placeholders(table[key]), `${code}.${key}`).toEqual(placeholders(english[key]));
    }
  });

  it("keys are snake_case words, except DHCP", () => {
    expect(keys.filter((k) => !/^[a-z0-9]+(_[a-z0-9]+)*$/.test(k))).toEqual(["DHCP"]);
  });

  it("keeps the fixed rows", () => {
    for (const { code } of LANGUAGES) {
      const table = translations[code];
      expect(table.DHCP).toBe("DHCP");
      expect(table.about_version).toBe("Tessary v{{version}}");
      if (code !== "zh") {
        expect(table.network_type_wlan).toBe("WLAN (Wi-Fi)");
        expect(table.network_type_lan).toBe("LAN (Ethernet)");
      }
      if (code !== "en" && code !== "fr") expect(table.to_see_controller_in_system).toMatch(/^WLAN/);
    }
    expect(translations.zh.network_type_wlan).toMatch(/^WLAN（.+）$/);
    expect(translations.zh.network_type_lan).toMatch(/^LAN（.+）$/);
    expect(translations.de.to_see_controller_in_system).toBe("WLAN um das Gerät im System zu sehen");
    expect(translations.fr.to_see_controller_in_system).toMatch(/^pour voir/);
    expect(translations.fr.to_see_controller_in_system).not.toMatch(/WLAN/);
    expect(translations.de.close).toBe("Schliessen");
  });
});

describe("i18nSetup and lookup", () => {
  afterEach(() => localStorage.clear());

  it("starts in the stored language, falling back to English for an unknown code", async () => {
    localStorage.setItem(LANGUAGE_KEY, "xx");
    const i18n = i18nSetup();
    expect(i18n.language).toBe("xx");
    expect(i18n.t("cancel")).toBe("Cancel");
    await i18n.changeLanguage("de");
    expect(i18n.t("cancel")).toBe("Abbrechen");
    await i18n.changeLanguage("en");
  });

  it.each(["de-CH", "zh-Hans", "fr-FR"])("a stored %s, outside the list, shows English rather than its base language", async (code) => {
    const i18n = i18nSetup();
    await i18n.changeLanguage(code);
    try {
      expect(i18n.t("cancel")).toBe("Cancel");
      expect(i18n.t("close")).toBe("Close");
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it.each([
    [null, "en"],
    ["", "en"],
    ["fr", "fr"],
  ])("start language with %j stored is %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(LANGUAGE_KEY, stored);
    expect(startLanguage()).toBe(expected);
  });

  it("inserts placeholder values unchanged", () => {
    const i18n = i18nSetup();
    expect(i18n.t("login_locked", { wait: 300 })).toBe("Too many wrong passwords from this device. Try again in 300 s.");
    expect(i18n.t("apcon_refused", { msg: "<b>&nope</b>" })).toBe("The module refused the settings: <b>&nope</b>");
    expect(i18n.t("new_system_network", { type: "WLAN", name: "Plant", subnet: "192.168.1" })).toBe(
      'The WLAN network "Plant" (192.168.1.x) has no system yet. Add it as a system?',
    );
  });

  it("shows a refusal with markup as literal text", () => {
    i18nSetup();
    function Refusal() {
      const { t } = useTranslation();
      return <p data-testid="msg">{t("apcon_refused", { msg: '<img src="x">' })}</p>;
    }
    render(<Refusal />);
    expect(screen.getByTestId("msg").textContent).toBe('The module refused the settings: <img src="x">');
    expect(screen.getByTestId("msg").querySelector("img")).toBeNull();
  });

  it("the French success sentence reads lead-in, SSID, then the tail without WLAN", async () => {
    const i18n = i18nSetup();
    await i18n.changeLanguage("fr");
    const sentence = `${i18n.t("please_connect_to")} Plant ${i18n.t("to_see_controller_in_system")}`;
    expect(sentence).toBe("Veuillez vous connecter à Plant pour voir l'appareil dans le système");
    await i18n.changeLanguage("en");
  });
});
