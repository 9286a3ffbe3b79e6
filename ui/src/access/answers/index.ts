// One checked reader per shape of answer that a controller sends: past these, values have the
// types they claim, and a member of the wrong type is absent. Each shape's schema of member
// kinds is also where its type comes from.
export { APP_INFO_MEMBERS, readAppInfo, readSweptAppInfo, type AppInfo, type SweptAppInfo } from "./appInfoAnswer";
export { CONFIG_MEMBERS, readConfigAnswer, type ControllerConfig } from "./configAnswer";
export { LOGIN_FLAGS, LOGIN_MEMBERS, readLoginAnswer, type LoginAnswer } from "./loginAnswer";
export { VERSION_MEMBERS, readVersionAnswer, type VersionInfo } from "./versionAnswer";
export { type Flag, type MemberKind } from "./jsonMembers";
