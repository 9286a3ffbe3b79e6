import type { ReactNode } from "react";
import { ConnectDeviceWizard } from "../commissioning";

export interface RouteEntry {
  path: string;
  /** The page; none until the feature that supplies it is built. */
  element: ReactNode;
}

// The application's pages by path. There is no catch-all: any other path shows no page.
export const ROUTES: readonly RouteEntry[] = [
  { path: "/", element: null }, // MainPage (discovery)
  { path: "/settings", element: null }, // SettingsPage (preferences)
  { path: "/connect", element: <ConnectDeviceWizard /> },
  { path: "/webview/:ip", element: null }, // WebInterfacePage (access)
  { path: "/login/:ip", element: null }, // LoginPage (access)
  { path: "/add-system-manual", element: null }, // AddSystemPage (preferences)
];
