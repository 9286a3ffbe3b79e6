// Networks, the subnet scan, the online poller and the main page.
export { MainPage } from "./MainPage";
export { AppHeader, type AppHeaderProps } from "./AppHeader";
export { DeviceList, type DeviceListProps } from "./DeviceList";
export { DeviceCard, type DeviceCardProps } from "./DeviceCard";
export { NewSystemPrompt, type NewSystemPromptProps } from "./NewSystemPrompt";
export { deviceState, ipSortKey, pullThreshold, sortDevices, sortOptions, type DeviceState } from "./deviceView";
export {
  apAddress,
  apSubnet,
  detectNetworks,
  privateAddressPrefixes,
  runSubnetScan,
  webrtcLocalAddress,
  type ScanResult,
} from "./networkScan";
export { pollInterval, startPoller, stopPoller } from "./onlinePoller";
export { chooseSystem, networkSignature } from "./systemChoice";
export { removeSystem } from "./systemSwitch";
