// Following the PC's networks: the current system follows them, and networks without a system
// are offered as new ones. A check applies networks only when adapters or subnets changed.

import toast from "react-hot-toast";
import { getAllSystems, markSystemUnreachable, type NetworkInterfaceInfo } from "../storage";
import { type MainPageVisit, store, t } from "./mainPageVisit";
import { detectNetworks } from "./networkScan";
import { stopPoller } from "./onlinePoller";
import { chooseSystem, networkSignature } from "./systemChoice";
import type { SystemPrompts } from "./systemPrompts";

const EMPTY_RETRY_MS = 1500;
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createNetworkFollowing(page: MainPageVisit, prompts: SystemPrompts) {
  let lastSignature: string | undefined;

  async function applyNetworks(networks: NetworkInterfaceInfo[], initial: boolean): Promise<void> {
    if (!page.isCurrent()) return;
    const previous = store().currentSystem;
    store().setNetworks(networks);
    const systems = await getAllSystems();
    if (!page.isCurrent()) return;
    store().setSystems(systems);

    if (networks.length === 0) {
      stopPoller();
      if (previous) {
        await markSystemUnreachable(previous.systemid);
        await page.loadDevices(previous.systemid);
      }
      toast.error(t("not_connected_to_network"), { id: "no-network", duration: 5000 });
      return;
    }

    const chosen = chooseSystem(networks, systems, previous);
    if (chosen) {
      store().setCurrentNetwork(networks.find((n) => n.subnet === chosen.subnet) ?? networks[0] ?? null);
      if (!previous || chosen.systemid !== previous.systemid) {
        if (previous && !initial) {
          toast(t("system_switched", { name: chosen.name }), { id: "system-switch", duration: 5000 });
        }
        stopPoller();
        store().setCurrentSystem(chosen);
        await page.loadDevices(chosen.systemid);
      }
      page.schedulePollerStart(chosen.systemid, initial ? 1000 : 3000);
    }

    const newNetworks = networks.filter((n) => !systems.some((s) => s.subnet === n.subnet));
    if (!chosen && newNetworks.length > 0) store().setCurrentNetwork(newNetworks[0]);
    prompts.offer(newNetworks);
  }

  async function initialNetworkCheck(): Promise<void> {
    let networks = await detectNetworks();
    if (networks.length === 0) {
      await sleep(EMPTY_RETRY_MS);
      if (!page.isCurrent()) return;
      networks = await detectNetworks();
    }
    lastSignature = networkSignature(networks);
    await applyNetworks(networks, true);
  }

  async function checkNetworks(): Promise<void> {
    const networks = await detectNetworks();
    const signature = networkSignature(networks);
    if (signature === lastSignature) return;
    lastSignature = signature;
    await applyNetworks(networks, false);
  }

  return { applyNetworks, initialNetworkCheck, checkNetworks };
}
