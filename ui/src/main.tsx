// Evaluated before every other module: framed, nothing of the app runs, storage included.
import "./frameGuard";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./app";
import { i18nSetup } from "./i18n";
import "./styles.css";

i18nSetup();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
