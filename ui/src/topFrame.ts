/** True only for the window's own top frame; a frame whose top cannot be read is framed. */
export function runsAsTopFrame(win: Window): boolean {
  try {
    return win.top === win.self && win.frameElement === null;
  } catch {
    return false;
  }
}
