import { removeSystem } from "../discovery";
import { i18n } from "../i18n";
import {
  DEFAULT_USER_NAME,
  appStore,
  getAllSystems,
  newSystem,
  saveSystem,
  writeStoredLanguage,
  type SystemRecord,
} from "../storage";
import { parseSubnet } from "./subnet";

/** Stores the choice in the settings and for the next start, and switches every text now. */
export function selectLanguage(code: string): void {
  appStore.getState().updateSettings({ language: code });
  void i18n.changeLanguage(code);
  writeStoredLanguage(code);
}

export interface SystemEdit {
  name: string;
  m7uname: string;
  ssid: string;
  overwrite: boolean;
}

export function openSystemEdit(system: SystemRecord): SystemEdit {
  return { name: system.name, m7uname: system.m7uname ?? "", ssid: system.ssid ?? "", overwrite: false };
}

/** The record the editor saves. A LAN system has no SSID field and keeps its stored one. */
export function editedSystem(system: SystemRecord, edit: SystemEdit): SystemRecord {
  return {
    ...system,
    name: edit.name.trim(),
    m7uname: edit.m7uname.trim() || DEFAULT_USER_NAME,
    ssid: edit.ssid.trim(),
    password: "",
  };
}

/**
 * Saves the edited system, with the overwrite flag clearing every device's stored login, and
 * puts the record into the store. Rejects when the database does; the store is then unchanged.
 */
export async function saveSystemEdit(system: SystemRecord, edit: SystemEdit): Promise<SystemRecord> {
  const record = editedSystem(system, edit);
  await saveSystem(record, edit.overwrite);
  const { systems, currentSystem, setSystems, setCurrentSystem } = appStore.getState();
  setSystems(systems.map((s) => (s.systemid === record.systemid ? record : s)));
  if (currentSystem?.systemid === record.systemid) setCurrentSystem(record);
  return record;
}

/**
 * Deletes the system with its devices, by the main page's own rule: when it was current, the
 * first remaining system becomes current with its devices, or the list is empty. Its poller
 * starts when the main page is shown again.
 */
export function confirmDeleteSystem(systemid: string): Promise<void> {
  return removeSystem(systemid);
}

export type NetworkType = "lan" | "wlan";

export interface NewSystemForm {
  name: string;
  subnet: string;
  type: NetworkType;
  ssid: string;
}

export interface NewSystemErrors {
  name?: "please_enter_system_name";
  subnet?: "network_ip_err";
  ssid?: "please_enter_ssid";
}

/** Every test runs, so each failing field shows its own text. */
export function validateNewSystem(form: NewSystemForm): NewSystemErrors {
  const errors: NewSystemErrors = {};
  if (form.name.trim() === "") errors.name = "please_enter_system_name";
  if (parseSubnet(form.subnet) === null) errors.subnet = "network_ip_err";
  if (form.type === "wlan" && form.ssid.trim() === "") errors.ssid = "please_enter_ssid";
  return errors;
}

/** A system made by hand; a LAN system takes its name as SSID. The form must be valid. */
export function newSystemRecord(form: NewSystemForm): SystemRecord {
  const name = form.name.trim();
  const wlan = form.type === "wlan";
  return newSystem({ subnet: parseSubnet(form.subnet) ?? "", name, wlan: wlan ? 1 : 0, ssid: wlan ? form.ssid.trim() : name, manual: 1 });
}

/** Saves a new system, reloads the store's list and makes the new one current. */
export async function addSystem(record: SystemRecord): Promise<void> {
  await saveSystem(record);
  const systems = await getAllSystems();
  const { setSystems, setCurrentSystem } = appStore.getState();
  setSystems(systems);
  setCurrentSystem(record);
}
