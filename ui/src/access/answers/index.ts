// One checked reader per shape of answer that a controller sends: past these, values have the
// types they claim, and a member of the wrong type is absent.
export { readAppInfo, readSweptAppInfo, type AppInfo, type SweptAppInfo } from "./appInfoAnswer";
export { readConfigAnswer, type ControllerConfig } from "./configAnswer";
export { LOGIN_FLAGS, readLoginAnswer, type LoginAnswer } from "./loginAnswer";
export { readVersionAnswer, type VersionInfo } from "./versionAnswer";
export type { Flag } from "./jsonMembers";
