export { App } from "./App";
export { EulaPage, type EulaPageProps } from "./EulaPage";
export { Root } from "./Root";
export { ROUTES, type RouteEntry } from "./routes";
export { Toasts } from "./Toasts";
export { isAndroid, moveAppToBack, registerBackButton, useBackHandler, type BackHandler } from "./backButton";
