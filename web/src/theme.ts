// Flavour and text scale applied to the document, and the look of the four
// run states.
import { useSyncExternalStore } from "react";
import { windowOp, insideApp } from "./bridge";
import { platform } from "./model";
import type { Flavour } from "./types";
import type { RunStateKind } from "./model";

const DARK_QUERY = "(prefers-color-scheme: dark)";
let remembered: Flavour = "system";
let watching = false;

const systemFlavour = () => (window.matchMedia?.(DARK_QUERY).matches ? "dark" : "light");

export function applyFlavour(choice: Flavour): void {
  const changed = choice !== remembered || !watching;
  remembered = choice;
  document.documentElement.setAttribute("data-flavour", choice === "system" ? systemFlavour() : choice);
  if (changed && insideApp()) {
    windowOp("window.set_theme", { theme: choice === "system" ? null : choice }).catch((error) =>
      console.error("set window theme:", error),
    );
  }
  if (!watching) {
    watching = true;
    window.matchMedia?.(DARK_QUERY).addEventListener?.("change", () => {
      if (remembered === "system") document.documentElement.setAttribute("data-flavour", systemFlavour());
    });
  }
}

export function applyTextScale(scale: number): void {
  document.documentElement.style.setProperty("--text-scale", String(scale));
}

export function setPlatformMarker(): void {
  const p = platform();
  if (p === "mac") document.documentElement.removeAttribute("data-platform");
  else document.documentElement.setAttribute("data-platform", p);
}

export type AppliedFlavour = "light" | "dark";
const readApplied = (): AppliedFlavour =>
  typeof document !== "undefined" && document.documentElement.getAttribute("data-flavour") === "light"
    ? "light"
    : "dark";

// One observer of the attribute, shared by every subscriber.
const subscribers = new Set<() => void>();
let observer: MutationObserver | null = null;
let lastApplied: AppliedFlavour | null = null;
function subscribeFlavour(notify: () => void): () => void {
  subscribers.add(notify);
  if (!observer && typeof MutationObserver !== "undefined") {
    lastApplied = readApplied();
    observer = new MutationObserver(() => {
      const now = readApplied();
      if (now === lastApplied) return;
      lastApplied = now;
      for (const s of [...subscribers]) s();
    });
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-flavour"] });
  }
  return () => {
    subscribers.delete(notify);
    if (subscribers.size === 0 && observer) {
      observer.disconnect();
      observer = null;
    }
  };
}
export const useAppliedFlavour = (): AppliedFlavour =>
  useSyncExternalStore(subscribeFlavour, readApplied, () => "dark");

export type MarkerShape = "filled-square" | "filled-dot" | "outlined-dot" | "outlined-square";
export const StateLook: Record<
  RunStateKind,
  { word: string; variable: string; shape: MarkerShape; colour: string; wash: string | null }
> = {
  crashed: {
    word: "Crashed",
    variable: "--state-crashed",
    shape: "filled-square",
    colour: "var(--state-crashed)",
    wash: "var(--state-crashed-wash)",
  },
  starting: {
    word: "Starting",
    variable: "--state-starting",
    shape: "filled-dot",
    colour: "var(--state-starting)",
    wash: null,
  },
  running: {
    word: "Running",
    variable: "--state-running",
    shape: "outlined-dot",
    colour: "var(--state-running)",
    wash: null,
  },
  stopped: {
    word: "Idle",
    variable: "--state-stopped",
    shape: "outlined-square",
    colour: "var(--state-stopped)",
    wash: null,
  },
};
export const SHAPE_CLASSES: Record<MarkerShape, string> = {
  "filled-square": "",
  "filled-dot": "rounded-dot",
  "outlined-dot": "rounded-dot border",
  "outlined-square": "border",
};
