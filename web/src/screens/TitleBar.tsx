// The window's own title bar (also its drag region) and the page-drawn window
// controls.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { flushSync } from "react-dom";
import { useLatest } from "../latest";
import { observeSize, useWindowQuery } from "../windowWatch";
import { insideApp, windowOp, host, quitApp } from "../bridge";
import { drawsWindowControls, runStateDetail, runStateOf, usesCtrlKey } from "../model";
import { actions, useApp } from "../store";
import type { Project } from "../types";
import { Icon, type IconName } from "../ui/icons";
import { MenuItem, PopoverMenu, useOutsidePress } from "../ui/Dialog";
import { StateMarker, looks } from "../ui/controls";
import { TitleLockup } from "../ui/StatusMark";
import { UpdateSlot } from "./UpdateSlot";

export type TitleBarActions = {
  onSettings: () => void;
  onMcp: () => void;
  onNewProject: () => void;
  onShortcuts: () => void;
};

const NAME_FLOOR = 16;
type Placement = { mode: "centred" | "left"; left: number; width: number };

// Pressing anywhere that is not a control drags the window; a double click
// there maximises or restores it, as a native title bar would.
export function onDragRegionPress(e: Pick<MouseEvent, "button" | "detail" | "target">): void {
  if (e.button !== 0 || !insideApp()) return;
  if ((e.target as Element).closest("button, input, a, [role=group], [data-no-drag]")) return;
  if (e.detail === 2) {
    windowOp("window.toggle_maximize").catch((error) => console.error("window toggle maximize:", error));
    return;
  }
  windowOp("window.start_dragging").catch((error) => console.error("window drag:", error));
}

export type NameMeasure = { leftEnd: number; rightWidth: number; padR: number; gap: number; advance: number };

/**
 * Where the project name goes: centred while at least the floor of characters
 * fits on both sides of the middle, else left-aligned between the clusters as
 * they stand now (`leftNow` and `rightNow`, relative to the bar).
 */
export function namePlacement(m: NameMeasure, W: number, leftNow: number, rightNow: number): Placement {
  const leftSpace = W / 2 - (m.leftEnd + m.gap);
  const rightSpace = W - m.padR - m.rightWidth - m.gap - W / 2;
  const centredWidth = Math.max(0, 2 * Math.min(leftSpace, rightSpace) - 4 * m.gap);
  if (centredWidth / m.advance >= NAME_FLOOR)
    return { mode: "centred", left: W / 2 - centredWidth / 2, width: centredWidth };
  const left = leftNow + m.gap;
  return { mode: "left", left, width: Math.max(0, rightNow - m.gap - left) };
}

function CollapsibleBarButton({
  icon,
  label,
  collapsed,
  onClick,
  expanded,
}: {
  icon: IconName;
  label: string;
  collapsed: boolean;
  onClick: () => void;
  expanded?: boolean;
}) {
  return (
    <button
      type="button"
      className={looks.bar()}
      onClick={onClick}
      aria-label={collapsed ? label : undefined}
      title={collapsed ? label : undefined}
      aria-expanded={expanded}
    >
      <Icon name={icon} />
      {!collapsed && <span>{label}</span>}
    </button>
  );
}

export function TitleBar({ project, ...bar }: { project: Project | null } & TitleBarActions) {
  const services = useApp((s) => s.services);
  const projects = useApp((s) => s.projects);
  // The crashed services and their details as one text: a status event that
  // changes neither re-renders the bar (whose placement reads the layout).
  const projectId = project?.id ?? null;
  const crashedText = useApp((s) =>
    s.services
      .filter(
        (x) => (projectId === null || x.project_id === projectId) && runStateOf(s.statuses, x.id).state === "crashed",
      )
      .map((x) => `${x.id}\t${runStateDetail(runStateOf(s.statuses, x.id)) ?? ""}`)
      .join("\n"),
  );
  const update = useApp((s) => s.update);
  const [menu, setMenu] = useState<null | "crashed" | "menu">(null);
  const [placement, setPlacement] = useState<Placement>({ mode: "centred", left: 0, width: 0 });
  const barRef = useRef<HTMLDivElement>(null);
  const leftRef = useRef<HTMLDivElement>(null);
  const rightRef = useRef<HTMLDivElement>(null);
  const nameRef = useRef<HTMLHeadingElement>(null);
  const cache = useRef<{
    key: string;
    leftEnd: number;
    rightWidth: number;
    padR: number;
    gap: number;
    advance: number;
  } | null>(null);
  const placementRef = useLatest(placement);

  const crashed =
    crashedText === ""
      ? []
      : crashedText.split("\n").flatMap((line) => {
          const [id, detail] = line.split("\t");
          const service = services.find((x) => x.id === id);
          return service ? [{ ...service, detail }] : [];
        });
  const platformControls = drawsWindowControls();

  // Another project closes the menu in the render that shows it.
  const [menuProject, setMenuProject] = useState(projectId);
  if (menuProject !== projectId) {
    setMenuProject(projectId);
    setMenu(null);
  }
  useOutsidePress(rightRef, menu !== null, () => setMenu(null));

  const place = useCallback(() => {
    const bar = barRef.current;
    if (!bar) return;
    const style = getComputedStyle(bar);
    const key = [
      bar.clientHeight,
      style.paddingLeft,
      crashed.length,
      project !== null,
      update.kind,
      update.kind === "downloading" ? update.percent : "",
      update.version ?? "",
    ].join("|");
    const current = placementRef.current;
    if (cache.current?.key !== key) {
      if (current.mode === "left") {
        setPlacement({ ...current, mode: "centred" });
        return;
      }
      const barBox = bar.getBoundingClientRect();
      const fontSize = nameRef.current ? parseFloat(getComputedStyle(nameRef.current).fontSize) : 13;
      cache.current = {
        key,
        leftEnd: (leftRef.current?.getBoundingClientRect().right ?? barBox.left) - barBox.left,
        rightWidth: rightRef.current?.getBoundingClientRect().width ?? 0,
        padR: parseFloat(style.paddingRight) || 0,
        gap: parseFloat(style.columnGap) || 0,
        advance: fontSize * 0.6,
      };
    }
    const m = cache.current;
    if (!nameRef.current) {
      if (current.width !== 0 || current.mode !== "centred") setPlacement({ mode: "centred", left: 0, width: 0 });
      return;
    }
    const barLeft = bar.getBoundingClientRect().left;
    const leftNow = (leftRef.current?.getBoundingClientRect().right ?? barLeft) - barLeft;
    const rightNow = (rightRef.current?.getBoundingClientRect().left ?? barLeft + bar.clientWidth) - barLeft;
    const next = namePlacement(m, bar.clientWidth, leftNow, rightNow);
    if (
      next.mode === current.mode &&
      Math.abs(next.left - current.left) < 0.5 &&
      Math.abs(next.width - current.width) < 0.5
    )
      return;
    setPlacement(next);
  }, [crashed.length, project, update.kind, update.percent, update.version, placementRef]);

  useLayoutEffect(() => {
    place();
    queueMicrotask(place);
  });
  useEffect(() => {
    const bar = barRef.current;
    return bar ? observeSize(bar, place) : undefined;
  }, [place]);

  const collapsed = project !== null && placement.mode === "left";
  // The menu is gone before the dialog opens, so the dialog remembers the
  // menu's button, not a vanished item, as the place to return focus to.
  const choose = (open: () => void) => () => {
    flushSync(() => setMenu(null));
    open();
  };
  const restartLabel = project === null ? "Restart all crashed" : crashed.length === 2 ? "Restart both" : "Restart all";

  return (
    <div
      ref={barRef}
      role="presentation"
      data-bar="title bar"
      {...(project
        ? { "data-name-floor": String(NAME_FLOOR), "data-collapses-at": "name floor" }
        : { "data-names": "none" })}
      className={`relative flex shrink-0 items-center h-[var(--titlebar-height)] border-b border-edge bg-panel ${
        platformControls ? "pl-3 pr-0 gap-3" : "pl-[var(--titlebar-inset)] pr-3 gap-2"
      }`}
      onMouseDown={onDragRegionPress}
    >
      <div ref={leftRef} className="flex items-center gap-2 shrink-0">
        <TitleLockup />
        {project && <CollapsibleBarButton icon="home" label="Home" collapsed={collapsed} onClick={actions.goHome} />}
      </div>
      <span className="flex-1" />
      {project && (
        <h1
          ref={nameRef}
          title={project.name}
          className={`absolute truncate text-title font-semibold text-fg ${placement.mode === "centred" ? "text-center" : "text-left"}`}
          style={{ left: placement.left, width: placement.width }}
        >
          {project.name}
        </h1>
      )}
      <div
        ref={rightRef}
        className={`relative flex items-center shrink-0 h-full ${platformControls ? "gap-3" : "gap-2"}`}
      >
        {crashed.length > 0 && (
          <div className="relative">
            <button
              type="button"
              className={looks.crashPill()}
              aria-expanded={menu === "crashed"}
              onClick={() => setMenu(menu === "crashed" ? null : "crashed")}
            >
              <StateMarker state="crashed" />
              <span>{`${crashed.length} Crashed`}</span>
            </button>
            {menu === "crashed" && (
              <PopoverMenu align="right" label="Crashed services" onClose={() => setMenu(null)}>
                <p className="px-3 py-1 text-label-micro uppercase tracking-label-micro text-fg-secondary">Crashed</p>
                {crashed.map((s) => (
                  <MenuItem
                    key={s.id}
                    marker={<StateMarker state="crashed" />}
                    label={s.name}
                    qualifier={
                      project === null ? (projects.find((p) => p.id === s.project_id)?.name ?? s.project_id) : undefined
                    }
                    meta={s.detail || undefined}
                    onClick={choose(() => actions.openLogTab(s.id))}
                  />
                ))}
                <hr className="my-1 border-edge-strong" />
                <MenuItem
                  label={restartLabel}
                  onClick={choose(() => actions.restartServices(crashed.map((s) => s.id)))}
                />
              </PopoverMenu>
            )}
          </div>
        )}
        <UpdateSlot />
        <div className="relative">
          <CollapsibleBarButton
            icon="menu"
            label="Options"
            collapsed={collapsed}
            expanded={menu === "menu"}
            onClick={() => setMenu(menu === "menu" ? null : "menu")}
          />
          {menu === "menu" && (
            <PopoverMenu align="right" label="Options" onClose={() => setMenu(null)}>
              <MenuItem label="Create project" onClick={choose(bar.onNewProject)} />
              <MenuItem label="Keyboard shortcuts" onClick={choose(bar.onShortcuts)} />
              <MenuItem label="MCP" onClick={choose(bar.onMcp)} />
              <MenuItem label="Settings" onClick={choose(bar.onSettings)} />
              <hr className="my-1 border-edge-strong" />
              <MenuItem label="Quit Harbrine" meta={usesCtrlKey() ? "Ctrl+Q" : "⌘Q"} onClick={choose(quitApp)} />
            </PopoverMenu>
          )}
        </div>
        {platformControls && <WindowControls />}
      </div>
    </div>
  );
}

export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useWindowQuery("window.is_maximized", (v) => setMaximized(v === true), "maximized");
  const run = (name: string, op: string, after?: () => void) => () => {
    if (!insideApp()) return;
    windowOp(op).then(after, (e) => console.error(`window ${name}:`, e));
  };
  const button = (label: string, icon: IconName, recovers: string, onClick: () => void) => (
    <button
      type="button"
      title={label}
      aria-label={label}
      data-kind="window-control"
      data-recovers={recovers}
      onClick={onClick}
      className={`flex h-[var(--titlebar-height)] w-[calc(46px*var(--text-scale))] items-center justify-center text-fg-secondary hover:bg-highlight-chrome hover:text-fg ${label === "Close" ? "hover:bg-crashed hover:text-on-accent" : ""}`}
    >
      <Icon name={icon} />
    </button>
  );
  return (
    <div className="flex h-full" data-window-controls>
      {button("Minimize", "minimize", "Restore from taskbar", run("minimize", "window.minimize"))}
      {button(
        maximized ? "Restore" : "Maximize",
        maximized ? "restore" : "maximize",
        maximized ? "Maximize" : "Restore",
        run("toggle maximize", "window.toggle_maximize", () => {
          host()
            ?.op("window.is_maximized")
            .then(
              (v) => setMaximized(v === true),
              (e) => console.error("read maximized:", e),
            );
        }),
      )}
      {button("Close", "close", "Open Harbrine from system tray", run("close", "window.close"))}
    </div>
  );
}
