// The controller client: requests, login, sessions and certificate trust.
export {
  controllerRequest,
  fetchAppInfo,
  fetchVersion,
  getHttpsEndpoint,
  getJson,
  httpsEndpoints,
  httpsPortFromLocation,
  setHttpsEndpointPin,
  validPort,
  type AppInfo,
  type ControllerRequestOptions,
  type ControllerResponse,
  type HttpsEndpoint,
  type VersionInfo,
} from "./controllerClient";
export {
  challengeLogin,
  controllerSessions,
  knownApiLevels,
  loginToController,
  loginWithRetry,
  logoutFromController,
  mapLoginAnswer,
  sessionToken,
  webInterfaceUrl,
  type ControllerSession,
  type LoginHints,
  type LoginOk,
  type LoginResult,
} from "./login";
export { deriveScramKeys } from "./scram";
// The login data that a device record keeps, as the login takes and returns it.
export type { LoginCredentials, ScramKeys } from "../storage";
export {
  AP_ADDRESS,
  apNeedsLogin,
  forgetApSession,
  isDottedQuad,
  mapApconRefusal,
  postApSettings,
  probeApHttps,
  readControllerConfig,
  validateApSettings,
  type ApMessageKey,
  type ApSettings,
  type ApconResult,
} from "./accessPoint";
