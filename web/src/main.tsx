import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installGlobalErrorReporters } from "./bridge";
import { applyFlavour, setPlatformMarker } from "./theme";
import { ErrorBoundary } from "./ErrorBoundary";
import { AppRoot } from "./screens/AppRoot";

installGlobalErrorReporters();
applyFlavour("system");
setPlatformMarker();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>
  </StrictMode>,
);
