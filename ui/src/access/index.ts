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
  type EndpointTable,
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
  type ControllerTables,
  type LoginHints,
  type LoginOk,
  type LoginResult,
} from "./login";
export { deriveScramKeys } from "./scram";
// One checked reader per shape of controller answer.
export {
  readAppInfo,
  readConfigAnswer,
  readLoginAnswer,
  readSweptAppInfo,
  readVersionAnswer,
  type ControllerConfig,
  type Flag,
  type LoginAnswer,
  type SweptAppInfo,
} from "./answers";
// The login data that a device record keeps, as the login takes and returns it.
export type { LoginCredentials, ScramKeys } from "../storage";
export {
  AP_ADDRESS,
  apHttpsEndpoint,
  apLoginHints,
  apNeedsLogin,
  clearApAddress,
  forgetApSession,
  isDottedQuad,
  leaveApVisit,
  logInAtAccessPoint,
  mapApconRefusal,
  postApSettings,
  probeApHttps,
  readApConfig,
  readControllerConfig,
  startApVisit,
  trustApCertificate,
  validateApSettings,
  type ApMessageKey,
  type ApSettings,
  type ApVisit,
  type ApconResult,
} from "./accessPoint";
// Login screens and the pieces that other pages share.
export { CertificateChangedDialog, CertificateInfoDialog } from "./CertificateDialogs";
export type { CertificateChangedDialogProps, CertificateInfoDialogProps } from "./CertificateDialogs";
export { Field } from "./Field";
export { PasswordInput, type PasswordInputProps } from "./PasswordInput";
export { UserNameSelect, type UserNameSelectProps } from "./UserNameSelect";
export { defaultUserNames, isGuestUser, userNameOptions } from "./userNames";
export { formatFingerprint } from "./fingerprint";
export { showOldLoginHint } from "./oldLoginHint";
export { keepLoginOutcome, storeLoginOutcome, type StoreLoginOptions } from "./loginOutcome";
export { storedLoginHints, trustChangedCertificate, type StoredHintOptions } from "./storedLogin";
export { loginFailureMessage, loginRefusalMessage } from "./loginMessages";
export { LoginPage } from "./LoginPage";
export { LOGOUT_DELAY_MS, WebInterfacePage, pendingLogouts, webviewAddress } from "./WebInterfacePage";
