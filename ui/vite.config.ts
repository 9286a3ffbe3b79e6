import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import appConfig from "../config/app.json";
import makerConfig from "../config/settings.json";

// The maker's web site and support address are settings of config/, shared with the host's
// fetch scope; a bad value stops the build rather than producing broken links.
function makerSettings(): { host: string; mail: string } {
  const settings = makerConfig as Record<string, unknown>;
  const host = settings.makerSiteHost;
  const mail = settings.supportMailAddress;
  if (typeof host !== "string" || !/^[A-Za-z0-9.-]+$/.test(host)) {
    throw new Error(`config/settings.json: makerSiteHost must be a host name, got ${JSON.stringify(host)}`);
  }
  if (typeof mail !== "string" || !/^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+$/.test(mail)) {
    throw new Error(`config/settings.json: supportMailAddress must be a mail address, got ${JSON.stringify(mail)}`);
  }
  return { host, mail };
}

const maker = makerSettings();
// One version for the whole program: the page shows what the host's context carries.
const appVersion = appConfig.package.version;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  define: {
    __MAKER_SITE_HOST__: JSON.stringify(maker.host),
    __SUPPORT_MAIL_ADDRESS__: JSON.stringify(maker.mail),
    __APP_VERSION__: JSON.stringify(appVersion),
  },
  // The build output is embedded in the executable; the page must not need anything from outside it.
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Keep fonts and images as files of their own rather than data: URLs inside the stylesheet.
    assetsInlineLimit: 0,
    target: "es2022",
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // A bound on a hung test, well above the deadline of its waits (src/test/wait.ts).
    testTimeout: 60000,
    // The same bound for set-up and tear-down: under load a database reset can outlast the default 10 s.
    hookTimeout: 60000,
    css: false,
  },
});
