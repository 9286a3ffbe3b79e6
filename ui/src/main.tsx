// The entry. Framed by another page (a controller's web interface can embed our origin), the
// app would share its storage and bridge with that page: then nothing of it runs, not even the
// modules that open storage when they load.
import { runsAsTopFrame } from "./topFrame";

export const started = runsAsTopFrame(window) ? import("./app") : null;
