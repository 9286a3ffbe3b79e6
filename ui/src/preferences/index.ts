// Settings, systems by hand, the update check and About.
export { AboutDialog, type AboutDialogProps } from "./AboutDialog";
export { AddSystemPage } from "./AddSystemPage";
export { SettingsPage } from "./SettingsPage";
export { UpdateDialog, type UpdateDialogProps } from "./UpdateDialog";
export { useStartupUpdateCheck } from "./startupCheck";
export { parseSubnet } from "./subnet";
export {
  OWN_VERSION,
  checkForUpdate,
  isDesktop,
  isNewerVersion,
  openDownloadPage,
  parseVersion,
  readVersionXml,
  type UpdateCheckResult,
} from "./updateCheck";
