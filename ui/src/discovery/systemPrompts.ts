// The new-system prompt: each network without a system is offered once per run, one at a time,
// and a network that went away before its turn is dropped.

import { getAllSystems, newSystem, saveSystem, writeManualSystem, type NetworkInterfaceInfo } from "../storage";
import { type MainPageVisit, store } from "./mainPageVisit";
import { scanSystem } from "./scanAction";

/** Subnets offered in this run; each is offered at most once. */
export const promptedSubnets = new Set<string>();

export function createSystemPrompts(page: MainPageVisit) {
  const promptQueue: NetworkInterfaceInfo[] = [];
  let promptNetwork: NetworkInterfaceInfo | null = null;

  function showNextPrompt(): void {
    const current = store().networks;
    let found: NetworkInterfaceInfo | null = null;
    while (promptQueue.length > 0) {
      const next = promptQueue.shift()!;
      // a network that went away is dropped for good: its subnet stays prompted
      if (current.some((n) => n.subnet === next.subnet)) {
        found = next;
        break;
      }
    }
    promptNetwork = found;
    page.view.showPrompt(found);
  }

  function dismissPrompt(): void {
    page.view.showPrompt(null);
    showNextPrompt();
  }

  async function saveNewSystem(name: string): Promise<void> {
    page.view.showPrompt(null);
    const network = promptNetwork;
    if (!network) return;
    // The prompt network stays set until the save is done: a network check meanwhile must not
    // show the next prompt, which the showNextPrompt below would replace unseen.
    const system = newSystem({ subnet: network.subnet, name, wlan: network.wlan ? 1 : 0, ssid: network.ssid, manual: 0 });
    try {
      await saveSystem(system);
      store().setSystems(await getAllSystems());
    } catch {
      showNextPrompt();
      return;
    }
    writeManualSystem(system.systemid);
    store().setCurrentSystem(system);
    store().setCurrentNetwork(network);
    if (page.isCurrent()) showNextPrompt();
    await scanSystem(page, system);
  }

  /** Queues the networks not offered yet in this run, and shows the first unless one shows. */
  function offer(networks: readonly NetworkInterfaceInfo[]): void {
    for (const network of networks) {
      if (promptedSubnets.has(network.subnet)) continue;
      promptedSubnets.add(network.subnet);
      promptQueue.push(network);
    }
    if (!promptNetwork) showNextPrompt();
  }

  return { offer, dismissPrompt, saveNewSystem };
}

export type SystemPrompts = ReturnType<typeof createSystemPrompts>;
