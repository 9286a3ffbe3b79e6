import { useEffect } from "react";
import { BrowserRouter } from "react-router";
import { useStore } from "zustand";
import { appStore } from "../storage";
import { App } from "./App";

/** Keeps the root element's "dark" class in step with the setting and routes by the path. */
export function Root() {
  const darkMode = useStore(appStore, (s) => s.settings.darkMode);

  useEffect(() => {
    document.documentElement.classList.toggle("dark", darkMode !== false);
  }, [darkMode]);

  return (
    <BrowserRouter>
      <App />
    </BrowserRouter>
  );
}
