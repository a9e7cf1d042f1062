// The page's keyboard shortcuts: one table, one handler bound per id, and two
// window listeners that the root installs. Modal dialogs and update
// finalisation turn them off.
import { useEffect } from "react";
import { useLatest } from "./latest";
import { usesCtrlKey } from "./model";

export type ShortcutId =
  | "find-in-log"
  | "next-match"
  | "previous-match"
  | "clear-log"
  | "jump-to-latest"
  | "restart-service"
  | "stop-command";

type KeyPress = Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey">;

// macOS: Meta without Control. Windows and Linux: Control without Meta.
export function commandModifier(e: KeyPress, ctrl = usesCtrlKey()): boolean {
  if (e.altKey || e.shiftKey) return false;
  return ctrl ? e.ctrlKey && !e.metaKey : e.metaKey && !e.ctrlKey;
}
const letter = (k: string) => (e: KeyPress) => e.key.toLowerCase() === k;

export const SHORTCUTS: {
  id: ShortcutId;
  section: string;
  name: string;
  mac: string;
  other: string;
  matches: ((e: KeyPress) => boolean) | null;
}[] = [
  {
    id: "find-in-log",
    section: "Logs",
    name: "Find in log",
    mac: "⌘F",
    other: "Ctrl+F",
    matches: (e) => commandModifier(e) && letter("f")(e),
  },
  { id: "next-match", section: "Logs", name: "Next match", mac: "↵", other: "↵", matches: null },
  { id: "previous-match", section: "Logs", name: "Previous match", mac: "⇧↵", other: "⇧↵", matches: null },
  {
    id: "clear-log",
    section: "Logs",
    name: "Clear log",
    mac: "⌘K",
    other: "Ctrl+K",
    matches: (e) => commandModifier(e) && letter("k")(e),
  },
  {
    id: "jump-to-latest",
    section: "Logs",
    name: "Jump to latest",
    mac: "⌘↓",
    other: "Ctrl+↓",
    matches: (e) => commandModifier(e) && e.key === "ArrowDown",
  },
  {
    id: "restart-service",
    section: "Service",
    name: "Restart service",
    mac: "⌘R",
    other: "Ctrl+R",
    matches: (e) => commandModifier(e) && letter("r")(e),
  },
  {
    id: "stop-command",
    section: "Terminal",
    name: "Stop the running command",
    mac: "⌃C",
    other: "⌃C",
    matches: (e) => e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey && letter("c")(e),
  },
];

const bound = new Map<ShortcutId, () => void>();
let suppression = 0;

export function bindShortcut(id: ShortcutId, handler: () => void): () => void {
  bound.set(id, handler);
  return () => {
    if (bound.get(id) === handler) bound.delete(id);
  };
}

export function useShortcut(id: ShortcutId, handler: () => void, enabled = true): void {
  const latest = useLatest(handler);
  useEffect(() => {
    if (!enabled) return;
    return bindShortcut(id, () => latest.current());
  }, [id, enabled, latest]);
}

export function suppressShortcuts(): () => void {
  suppression += 1;
  let released = false;
  return () => {
    if (!released) suppression -= 1;
    released = true;
  };
}
export function useShortcutSuppression(): void {
  useEffect(() => suppressShortcuts(), []);
}

const finalising = () => document.querySelector("[data-update-finalizing]") !== null;

export function matchShortcut(e: KeyPress): ShortcutId | null {
  return SHORTCUTS.find((row) => row.matches?.(e))?.id ?? null;
}

// Capture phase, with the Ctrl key: the terminal emulator keeps Ctrl keys from
// reaching the page, so Ctrl+R (restart) and Ctrl+Down (jump to latest) inside
// a service's terminal are taken here; inside a runner's terminal they go on
// to the shell.
const TAKEN_FROM_TERMINAL = new Set<ShortcutId>(["restart-service", "jump-to-latest"]);
function onCapture(e: KeyboardEvent): void {
  if (!usesCtrlKey() || suppression > 0 || finalising() || !(e.target instanceof Element)) return;
  const terminal = e.target.closest("[data-terminal]");
  if (!terminal || (terminal.getAttribute("data-terminal") ?? "").startsWith("runner:")) return;
  const id = matchShortcut(e);
  const handler = id && TAKEN_FROM_TERMINAL.has(id) ? bound.get(id) : undefined;
  if (!handler) return;
  e.preventDefault();
  e.stopPropagation();
  handler();
}

function onBubble(e: KeyboardEvent): void {
  if (suppression > 0 || finalising()) return;
  const id = matchShortcut(e);
  if (!id) return;
  const handler = bound.get(id);
  if (!handler) return;
  e.preventDefault();
  handler();
}

export function installShortcutListeners(target: Window = window): () => void {
  target.addEventListener("keydown", onCapture, true);
  target.addEventListener("keydown", onBubble);
  return () => {
    target.removeEventListener("keydown", onCapture, true);
    target.removeEventListener("keydown", onBubble);
  };
}

// The command key with Q quits, as the Options menu's "Quit Harbrine" does,
// except inside a terminal, where the key is its shell's (the window itself
// takes Ctrl+Shift+Q before the page, from anywhere). Neither a modal nor an
// update being finished holds it back: an exit request is never refused.
// Where the layout's letter is not Latin, the key that carries Q counts.
export function isQuitKey(e: KeyPress & Pick<KeyboardEvent, "code">): boolean {
  const latin = /^[a-z]$/i.test(e.key);
  return commandModifier(e) && (latin ? e.key.toLowerCase() === "q" : e.code === "KeyQ");
}

export function installQuitKey(quit: () => void, target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!isQuitKey(e) || (e.target instanceof Element && e.target.closest("[data-terminal]"))) return;
    e.preventDefault();
    quit();
  };
  target.addEventListener("keydown", onKey, true);
  return () => target.removeEventListener("keydown", onKey, true);
}
