import { NO_LOGIN, updateStoredDevice, type DeviceRecord, type StoredLogin } from "../storage";
import { finiteNumber } from "../util";
import { endLoginSession, type LoginOk } from "./login";

export interface StoreLoginOptions {
  /**
   * The device's login data when the login began (null: no record then). The outcome's login
   * data is stored only while the record still holds it; a change by the user meanwhile wins.
   */
  loginFrom: StoredLogin | null;
  /** Also store this user name (the login page stores what the user chose). */
  username?: string;
  /** Store NO_LOGIN when the result brings no credentials (the login page does). */
  clearLoginWhenAbsent?: boolean;
}

/**
 * Stores what a successful login learnt into the address's existing device record; creates
 * none. Resolves with whether a record was there. Database errors reject.
 */
export async function storeLoginOutcome(ip: string, result: LoginOk, options: StoreLoginOptions): Promise<boolean> {
  const { loginFrom } = options;
  return updateStoredDevice(ip, (stored) => {
    // A field given the value undefined is removed from the record: that is how NO_LOGIN drops
    // the stored keys (saveDevice would keep them).
    const changes: Partial<DeviceRecord> = {};
    if (options.username !== undefined) changes.username = options.username;
    const login = result.login ?? (options.clearLoginWhenAbsent ? NO_LOGIN : undefined);
    if (login) {
      changes.passHash = login.passHash ?? "";
      changes.scram = login.scram ?? undefined;
    }
    if (result.mac !== "") changes.mac = result.mac;
    changes.apiLevel = Math.max(levelOf(result.apiLevel), levelOf(stored.apiLevel));
    if (result.https) {
      changes.httpsPort = result.https.port;
      changes.certPin = result.https.pin;
    }
    return changes;
  }, { loginFrom });
}

/**
 * Stores the outcome as `storeLoginOutcome` does, for a page that goes on to the web interface
 * only while `pageShown` holds. The session that nobody will use then (storing failed, or the
 * page is gone) is logged out. Resolves with whether the page goes on; database errors reject.
 */
export async function keepLoginOutcome(
  ip: string,
  result: LoginOk,
  pageShown: () => boolean,
  options: StoreLoginOptions,
): Promise<boolean> {
  const endSession = () => void endLoginSession(ip, result).catch(() => undefined);
  try {
    await storeLoginOutcome(ip, result, options);
  } catch (error) {
    endSession();
    throw error;
  }
  if (pageShown()) return true;
  endSession();
  return false;
}

const levelOf = (value: unknown): number => finiteNumber(value) ?? 0;
