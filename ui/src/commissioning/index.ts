// Commissioning a new controller through its own access point.
export { ConnectDeviceWizard } from "./ConnectDeviceWizard";
