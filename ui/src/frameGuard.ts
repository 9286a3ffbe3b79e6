// Framed by another page (a controller's web interface can embed our origin), the app would
// share its storage and bridge with that page. Modules run in import order and a throw stops
// the rest, so the entry imports this first.

/** True only for the window's own top frame; a frame whose top cannot be read is framed. */
export function runsAsTopFrame(win: Window): boolean {
  try {
    return win.top === win.self && win.frameElement === null;
  } catch {
    return false;
  }
}

if (!runsAsTopFrame(window)) throw new Error("Tessary runs only as the window's own page, not inside a frame");
