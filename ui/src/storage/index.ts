export type {
  AppSettings,
  DevicePatch,
  DeviceRecord,
  LoginCredentials,
  NetworkInterfaceInfo,
  ScramKeys,
  SortMode,
  SystemRecord,
} from "./types";
export { DATABASE_NAME, factoryDefaultPassword } from "./config";
export { newSystemId, sha256Hex } from "./crypto";
export {
  NO_LOGIN,
  TessaryDatabase,
  type DeviceUpdate,
  db,
  deleteDevice,
  deleteSystem,
  getAllSystems,
  getDeviceByIP,
  getDevicesBySystem,
  getSystem,
  getSystemBySubnet,
  hasStoredLogin,
  loginFromPassword,
  markDeviceOffline,
  resetDeviceFailCount,
  saveDevice,
  saveDeviceRound,
  saveDevices,
  saveSystem,
  toggleFavourite,
} from "./db";
export { sameRecord } from "./sameRecord";
export { readSettings, readSystem, readSystems } from "./storedValues";
export { DEFAULT_SETTINGS, appStore, createAppStore, type AppState } from "./store";
export {
  EULA_ACCEPTED_KEY,
  LANGUAGE_KEY,
  MANUAL_SYSTEM_KEY,
  SETTINGS_KEY,
  readEulaAccepted,
  readManualSystem,
  readStoredLanguage,
  removeManualSystem,
  writeEulaAccepted,
  writeManualSystem,
  writeStoredLanguage,
} from "./localKeys";
