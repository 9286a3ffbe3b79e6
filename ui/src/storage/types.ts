/** One usable adapter address, as the host's get_network_interfaces lists it. */
export interface NetworkInterfaceInfo {
  iface: string;
  address: string;
  subnet: string;
  ssid: string;
  wlan: boolean;
}

/** Keys kept after a challenge login. */
export interface ScramKeys {
  salt: string;
  iter: number;
  clientKey: string;
  serverKey: string;
}

/** What a login needs, and what a successful login hands back for storage. */
export interface LoginCredentials {
  passHash: string;
  scram?: ScramKeys | undefined;
}

/** A row of `systems`: one site, a /24 subnet with a name. */
export interface SystemRecord {
  systemid: string;
  subnet: string;
  name: string;
  /** 1 for a Wi-Fi network, 0 for a wired one. */
  wlan: number;
  ssid: string;
  /** Always empty; kept because stored data carries it. */
  password: string;
  /** The default user of the system's devices; missing in some stored data. */
  m7uname?: string;
  /** 1 for a system added by hand. */
  manual: number;
  /** Only in data written before the login hashes: the plain default password. */
  m7pwd?: string;
}

/** A row of `devices`: one controller, keyed by its IPv4 address. */
export interface DeviceRecord {
  ip: string;
  systemid: string;
  username: string;
  passHash: string;
  scram?: ScramKeys | undefined;
  favourite: number;
  online: number;
  failCount: number;
  status: string;
  cName: string;
  displayL: string;
  displayS: string;
  al: number;
  err: number;
  m7ok?: number | undefined;
  mac?: string | undefined;
  apiLevel?: number | undefined;
  httpsPort?: number | undefined;
  certPin?: string | undefined;
  /** Only in data written before the login hashes: the plain login password. */
  password?: string;
}

/**
 * A device update for saveDevice. A field named with the value undefined is removed from an
 * existing record; a field not named stays as it is.
 */
export type DevicePatch = Partial<DeviceRecord> & { ip: string; systemid: string };

export type SortMode = "favourite" | "name" | "ip";

/**
 * User settings. Stored settings replace the defaults as a whole, so any field may be missing:
 * readers treat a missing checkUpdates as true and an unknown sortMode as "favourite".
 */
export interface AppSettings {
  language?: string;
  darkMode?: boolean;
  /** A SortMode as this program writes it; a stored one may be any text. */
  sortMode?: string;
  checkUpdates?: boolean;
}
