import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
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
    testTimeout: 10000,
    css: false,
  },
});
