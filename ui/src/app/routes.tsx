import type { ReactNode } from "react";
import { LoginPage, WebInterfacePage } from "../access";
import { ConnectDeviceWizard } from "../commissioning";
import { MainPage } from "../discovery";
import { AddSystemPage, SettingsPage } from "../preferences";

export interface RouteEntry {
  path: string;
  element: ReactNode;
}

// There is no catch-all: any other path shows no page.
export const ROUTES: readonly RouteEntry[] = [
  { path: "/", element: <MainPage /> },
  { path: "/settings", element: <SettingsPage /> },
  { path: "/connect", element: <ConnectDeviceWizard /> },
  { path: "/webview/:ip", element: <WebInterfacePage /> },
  { path: "/login/:ip", element: <LoginPage /> },
  { path: "/add-system-manual", element: <AddSystemPage /> },
];
