// Framed by another page (a controller's web interface can embed our origin), the app would
// share its storage and bridge with that page. Modules run in import order and a throw stops
// the rest, so the entry imports this first.
import { runsAsTopFrame } from "./topFrame";

if (!runsAsTopFrame(window)) throw new Error("Tessary runs only as the window's own page, not inside a frame");
