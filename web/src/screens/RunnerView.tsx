// Runner tabs and the home screen's command bar.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useLatest } from "../latest";
import { BackendApi, errorText } from "../bridge";
import { HOME } from "../model";
import { actions, useApp } from "../store";
import type { Service } from "../types";
import { CollapsingToolbar, IconButton, ToolbarButton } from "../ui/controls";
import { TerminalPane } from "./TerminalPane";
import { TabNotice } from "./ServiceView";
import { FolderPicker } from "./FolderPicker";
import { useEscapeLayer } from "../ui/Dialog";

/** Reads the runner's folder every 600 ms after the last read finished. */
function useRunnerFolder(id: string | null, onError: (text: string) => void) {
  const report = useLatest(onError);
  useEffect(() => {
    if (id === null) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = async () => {
      try {
        const folder = await BackendApi.runnerCwd(id);
        if (!alive) return;
        actions.syncRunnerCwd(id, folder);
        report.current("");
      } catch (error) {
        if (alive) report.current(errorText(error));
      }
      if (alive) timer = setTimeout(read, 600);
    };
    void read();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [id, report]);
}

const lastComponent = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? "";

export function RunnerView({
  runnerId,
  onAddService,
  promote,
  onCollapse,
}: {
  runnerId: string;
  onAddService: (prefill: Partial<Service>) => void;
  promote?: { label: string; onPress: (prefill: Partial<Service>) => void };
  onCollapse?: () => void;
}) {
  const runner = useApp((s) => s.runners[runnerId]);
  const services = useApp((s) => s.services);
  const [folderError, setFolderError] = useState("");
  const [picking, setPicking] = useState(false);
  const bar = useRef<HTMLDivElement>(null);
  useRunnerFolder(runner ? runnerId : null, setFolderError);
  if (!runner)
    return <div className="flex h-full items-center justify-center text-title text-fg-dim">This no longer exists.</div>;
  const prefill = { name: lastComponent(runner.cwd), path: runner.cwd, command: "" };
  const projectId = runner.owner.at === "project" ? runner.owner.id : null;
  const closePicker = () => {
    setPicking(false);
    bar.current?.querySelector<HTMLElement>("button[aria-expanded]")?.focus();
  };
  return (
    <div className="relative flex h-full overflow-hidden border border-log-hair">
      {picking && (
        <FolderPicker
          cwd={runner.cwd}
          services={projectId === null ? [] : services.filter((s) => s.project_id === projectId)}
          onPick={(path) => {
            setPicking(false);
            void actions.setRunnerCwd(runnerId, path);
          }}
          onClose={closePicker}
        />
      )}
      <div className="relative min-w-0 flex-1">
        <TerminalPane id={runnerId} />
        <div
          ref={bar}
          data-bar="runner"
          data-name-floor="12"
          className="log-scrim absolute inset-x-0 top-0 flex h-[var(--bar-height)] items-center gap-2 px-2"
        >
          <CollapsingToolbar collapses={false}>
            <ToolbarButton
              label="Browse"
              icon="sidebar"
              effect="changes which surface is in view"
              on="log"
              expanded={picking}
              onClick={() => (picking ? closePicker() : setPicking(true))}
            />
          </CollapsingToolbar>
          <span
            data-name="folder"
            dir="rtl"
            title={runner.cwd}
            className="min-w-[12ch] truncate text-left font-mono text-log text-fg-log"
          >
            {runner.cwd}
          </span>
          {folderError !== "" && <span className="truncate text-label text-log-crashed">{folderError}</span>}
          <TabNotice tab={runnerId} />
          <span className="flex-1" />
          <CollapsingToolbar collapses={false}>
            <ToolbarButton
              label={promote?.label ?? "Add service"}
              icon="plus"
              effect="changes which surface is in view"
              on="log"
              disabled={folderError !== ""}
              onClick={() => (promote ? promote.onPress(prefill) : onAddService(prefill))}
            />
            {onCollapse && (
              <ToolbarButton label="Collapse" effect="changes which surface is in view" on="log" onClick={onCollapse} />
            )}
          </CollapsingToolbar>
        </div>
      </div>
    </div>
  );
}

export function HomeTerminalLauncher({ onNewProject }: { onNewProject: (prefill?: { name: string }) => void }) {
  const runners = useApp((s) => s.runners);
  const home = Object.values(runners).find((r) => r.owner.at === "home") ?? null;
  const services = useApp((s) => s.services);
  const [expanded, setExpanded] = useState(false);
  const [picking, setPicking] = useState(false);
  const [command, setCommand] = useState("");
  const [chosen, setChosen] = useState("~");
  const input = useRef<HTMLInputElement>(null);
  useRunnerFolder(home?.id ?? null, () => undefined);
  const folder = home?.cwd ?? chosen;

  // The launcher is the outermost layer: a dialog or help tip opened over it,
  // and a find box or folder panel inside it, take Escape first. It listens
  // before the terminal, which would keep the key to itself.
  const innermost = useEscapeLayer(expanded);
  useEffect(() => {
    if (!expanded) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || !innermost()) return;
      if ((e.target as Element | null)?.closest?.('[data-folder-panel], [role="search"]')) return;
      e.stopPropagation();
      setExpanded(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [expanded, innermost]);

  const run = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    const text = command;
    if (text.trim() === "") return;
    const id = home?.id ?? actions.newRunnerTab(HOME, chosen);
    setExpanded(true);
    void actions.runInRunner(id, text);
    setCommand("");
  };

  const closePicker = () => {
    setPicking(false);
    input.current?.focus();
  };
  return (
    <>
      {picking && (
        <div className="absolute left-0 top-0 bottom-[var(--bar-height)] z-30">
          <FolderPicker
            cwd={folder}
            services={services}
            onPick={(path) => {
              if (home) void actions.setRunnerCwd(home.id, path);
              else setChosen(path);
            }}
            onClose={closePicker}
          />
        </div>
      )}
      {expanded && home && (
        <div className="absolute inset-x-0 bottom-0 z-20 h-1/2 bg-inset">
          <RunnerView
            runnerId={home.id}
            onAddService={() => undefined}
            promote={{ label: "Create project", onPress: (p) => onNewProject({ name: p.name ?? "" }) }}
            onCollapse={() => setExpanded(false)}
          />
        </div>
      )}
      <div
        role="presentation"
        data-bar="home terminal"
        data-name-floor="12"
        className="home-scrim absolute inset-x-0 bottom-0 z-10 flex h-[var(--bar-height)] items-center gap-2 bg-inset-scrim px-2"
        onClick={() => input.current?.focus()}
      >
        <IconButton
          label="Browse folders"
          icon="finder"
          on="log"
          className="text-fg-log-dim"
          expanded={picking}
          kind="picker"
          recovers="Esc"
          onClick={() => (picking ? closePicker() : setPicking(true))}
        />
        <span
          data-name="folder"
          dir="rtl"
          title={folder}
          className="min-w-[min(12ch,max-content)] max-w-[40%] truncate text-left text-label text-fg-log-dim"
        >
          {folder}
        </span>
        <span className="text-label text-fg-log-dim">$</span>
        <input
          ref={input}
          className="min-w-0 flex-1 bg-transparent text-label text-fg-log placeholder:text-fg-log-dim"
          placeholder="Run a command"
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          value={command}
          onChange={(e) => setCommand(e.target.value)}
          onKeyDown={run}
        />
      </div>
    </>
  );
}
