// A terminal emulator bound to one session of the core: output by polling,
// keystrokes, size reports and find.
import { useEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { useLatest } from "../latest";
import { BackendApi } from "../bridge";
import { useApp } from "../store";
import { useShortcut } from "../shortcuts";
import { looks } from "../ui/controls";
import { STATUS, TerminalSession } from "./terminalSession";

const ANSI_ORDER = Array.from({ length: 16 }, (_, i) => `--ansi-${i}`);
const ANSI_NAMES = [
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
] as const;

// An emulator created before the font has loaded measures the fallback's cells.
export const fontsReady = (): Promise<unknown> =>
  typeof document !== "undefined" && document.fonts?.load
    ? document.fonts.load('12.5px "IBM Plex Mono"').catch(() => undefined)
    : Promise.resolve();

export function TerminalPane({ id }: { id: string }) {
  const host = useRef<HTMLDivElement>(null);
  const textScale = useApp((s) => s.display.text_scale);
  const [status, setStatus] = useState<string>(STATUS.connecting);
  const [findOpen, setFindOpen] = useState(false);
  const [findText, setFindText] = useState("");
  const parts = useRef<{ term: Terminal; fit: FitAddon; search: SearchAddon; session: TerminalSession } | null>(null);
  // A new terminal starts at the scale in view; later changes refit it.
  const scale = useLatest(textScale);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let disposed = false;
    let cleanup: (() => void) | null = null;
    setStatus(STATUS.connecting);
    void fontsReady().then(() => {
      if (disposed) return;
      const style = getComputedStyle(el);
      const token = (name: string) => style.getPropertyValue(name).trim();
      const fontSize = 12.5 * scale.current;
      const term = new Terminal({
        cursorBlink: true,
        allowTransparency: false,
        convertEol: false,
        fontFamily: token("--font-mono") || "monospace",
        fontSize,
        lineHeight: 19 / 12.5,
        scrollback: 2000,
        theme: {
          background: token("--surface-inset"),
          foreground: token("--log-text"),
          cursor: token("--log-text"),
          selectionBackground: token("--highlight-selection"),
          ...Object.fromEntries(ANSI_NAMES.map((name, i) => [name, token(ANSI_ORDER[i])])),
        },
      });
      const fit = new FitAddon();
      const search = new SearchAddon();
      term.loadAddon(fit);
      term.loadAddon(search);
      term.open(el);
      const session = new TerminalSession(
        id,
        {
          reset: () => term.reset(),
          write: (bytes) => new Promise<void>((resolve) => term.write(bytes, resolve)),
          fit: () => {
            fit.fit();
            return { cols: term.cols, rows: term.rows };
          },
          refresh: () => term.refresh(0, term.rows - 1),
          lines: () => ({ screen: term.rows, kept: term.rows + (term.options.scrollback ?? 0) }),
        },
        setStatus,
      );
      parts.current = { term, fit, search, session };
      const frame = requestAnimationFrame(() => term.focus());
      const onData = term.onData((data) => session.input(data));
      const onBinary = term.onBinary((data) => session.input(data, true));
      // Ctrl+C goes to the session as the interrupt, never to the page's shortcut.
      const stopCtrlC = (e: KeyboardEvent) => {
        if (e.ctrlKey && e.key.toLowerCase() === "c") e.stopPropagation();
      };
      el.addEventListener("keydown", stopCtrlC);
      session.fit();
      const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => session.fit());
      observer?.observe(el);
      session.start();
      cleanup = () => {
        session.stop();
        cancelAnimationFrame(frame);
        onData.dispose();
        onBinary.dispose();
        observer?.disconnect();
        el.removeEventListener("keydown", stopCtrlC);
        term.dispose();
        parts.current = null;
      };
    });
    return () => {
      disposed = true;
      cleanup?.();
    };
  }, [id, scale]);

  useEffect(() => {
    const p = parts.current;
    if (!p || p.term.options.fontSize === 12.5 * textScale) return;
    p.term.options.fontSize = 12.5 * textScale;
    p.session.refit();
  }, [textScale]);

  useShortcut("find-in-log", () => setFindOpen(true));
  useShortcut("clear-log", () => {
    BackendApi.clearServiceLogs(id).catch(() => undefined);
    parts.current?.term.clear();
  });
  // A runner's shell keeps the key for itself.
  useShortcut("jump-to-latest", () => parts.current?.term.scrollToBottom(), !id.startsWith("runner:"));

  const closeFind = () => {
    setFindOpen(false);
    parts.current?.term.focus();
  };

  return (
    <div data-terminal={id} className="relative h-full w-full bg-inset">
      {/* The rows start below the bar's fade, so none is drawn dimmed under it. */}
      <div ref={host} className="terminal-host absolute inset-0 pt-[var(--log-scrim-reach)]" />
      {status !== "" && (
        <p
          data-terminal-status=""
          className="pointer-events-none absolute bottom-2 left-3 right-3 text-label text-fg-log-dim"
        >
          {status}
        </p>
      )}
      {findOpen && (
        <div
          role="search"
          className="absolute right-2 top-[calc(var(--bar-height)+var(--pad-1))] z-10 flex items-center gap-1.5 rounded-box border border-log-hair bg-log-raised p-1"
        >
          <input
            aria-label="Find in terminal"
            autoFocus
            spellCheck={false}
            autoComplete="off"
            className="w-48 rounded-box border border-log-hair bg-inset px-2 py-1 text-label text-fg-log"
            value={findText}
            onChange={(e) => {
              setFindText(e.target.value);
              if (e.target.value !== "") parts.current?.search.findNext(e.target.value);
            }}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                closeFind();
              } else if (e.key === "Enter" && findText !== "") {
                if (e.shiftKey) parts.current?.search.findPrevious(findText);
                else parts.current?.search.findNext(findText);
              }
            }}
          />
          <button type="button" className={looks.quiet("log")} onClick={closeFind}>
            Close
          </button>
        </div>
      )}
    </div>
  );
}
