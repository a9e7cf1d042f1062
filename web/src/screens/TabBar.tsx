// The strip of a project's open tabs, with an overflow menu for those that do
// not fit.
import { useLayoutEffect, useRef, useState } from "react";
import { runStateOf, tabLabel } from "../model";
import { actions, activeTabOf, openTabsOf, useApp } from "../store";
import { Icon } from "../ui/icons";
import { PopoverMenu, useOutsidePress } from "../ui/Dialog";

type Entry = { id: string; name: string; crashed: boolean };

export function chooseVisible(
  widths: number[],
  fixed: number,
  gap: number,
  overflowWidth: number,
  X: number,
  active: number,
): number[] {
  const all = widths.map((_, i) => i);
  if (fixed + widths.reduce((a, w) => a + w + gap, 0) <= X) return all;
  let room = X - fixed - overflowWidth - gap;
  const chosen = new Set<number>();
  if (active >= 0) {
    room -= widths[active] + gap;
    chosen.add(active);
  }
  for (const i of all) {
    if (i === active) continue;
    if (widths[i] + gap > room) break;
    room -= widths[i] + gap;
    chosen.add(i);
  }
  return all.filter((i) => chosen.has(i));
}

function TabLabel({ entry }: { entry: Entry }) {
  return (
    <span className={`truncate ${entry.crashed ? "font-semibold" : ""}`}>
      {entry.name}
      {entry.crashed && <span className="ml-1.5 text-crashed">Crashed</span>}
    </span>
  );
}

export function TabBar() {
  // Narrow selections: the strip must not re-render for every log line.
  const services = useApp((s) => s.services);
  const projects = useApp((s) => s.projects);
  const runners = useApp((s) => s.runners);
  const statuses = useApp((s) => s.statuses);
  const currentProjectId = useApp((s) => s.currentProjectId);
  const open = useApp(openTabsOf);
  const active = useApp(activeTabOf);
  const textScale = useApp((s) => s.display.text_scale);
  const state = { services, projects, runners, statuses };
  const entries: Entry[] = open.flatMap((id) => {
    const name = tabLabel(state, id);
    return name === null ? [] : [{ id, name, crashed: runStateOf(state.statuses, id).state === "crashed" }];
  });
  const key = entries.map((e) => `${e.id}:${e.name}:${e.crashed}`).join("|");
  const strip = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<{
    key: string;
    widths: number[];
    overflow: number;
    fixed: number;
    gap: number;
  } | null>(null);
  const [visible, setVisible] = useState<{ of: string; at: number[] } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const measureKey = `${key}@${textScale}`;
  const measuring = measured?.key !== measureKey;

  useLayoutEffect(() => {
    const el = strip.current;
    if (!el || !measuring) return;
    const gap = parseFloat(getComputedStyle(el).columnGap) || 0;
    const children = [...el.children] as HTMLElement[];
    let fixed = 0;
    const widths: number[] = [];
    let overflow = 0;
    for (const child of children) {
      const role = child.dataset.tabPart;
      const w = child.getBoundingClientRect().width;
      if (role === "entry") widths.push(w);
      else if (role === "measure") overflow = w;
      else if (role === "spacer") fixed += parseFloat(getComputedStyle(child).minWidth) + gap;
      else fixed += w + gap;
    }
    setMeasured({ key: measureKey, widths, overflow, fixed, gap });
  }, [measuring, measureKey]);

  const activeAt = entries.findIndex((e) => e.id === active);
  useLayoutEffect(() => {
    const el = strip.current;
    if (!el || !measured || measuring) return;
    const compute = () => {
      const at = chooseVisible(
        measured.widths,
        measured.fixed,
        measured.gap,
        measured.overflow,
        el.clientWidth,
        activeAt,
      );
      setVisible((prev) => (prev && prev.of === key && prev.at.join() === at.join() ? prev : { of: key, at }));
    };
    compute();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(compute);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measured, measuring, key, activeAt]);

  const shown = measuring || !visible || visible.of !== key ? entries.map((_, i) => i) : visible.at;
  const hidden = entries.filter((_, i) => !shown.includes(i));
  // The measuring pass shows every entry for a moment; only a settled strip
  // with nothing hidden closes the menu.
  const settled = !measuring && visible?.of === key;
  if (menuOpen && settled && hidden.length === 0) setMenuOpen(false);
  const [menuProject, setMenuProject] = useState(currentProjectId);
  if (menuProject !== currentProjectId) {
    setMenuProject(currentProjectId);
    setMenuOpen(false);
  }
  const menuRef = useRef<HTMLDivElement>(null);
  useOutsidePress(menuRef, menuOpen, () => setMenuOpen(false));

  const tab = (entry: Entry, inMenu = false) => (
    <div
      key={entry.id}
      data-tab-part={inMenu ? undefined : "entry"}
      data-tab={entry.id}
      className={`group relative flex h-full max-w-48 shrink-0 items-center gap-1 px-2 text-body ${entry.crashed ? "bg-crashed-wash" : ""} ${
        entry.id === active
          ? "text-fg after:absolute after:inset-x-0 after:bottom-0 after:h-0.5 after:bg-accent"
          : "text-fg-secondary"
      } ${inMenu ? "w-full max-w-full h-auto min-h-7" : ""}`}
    >
      <button
        type="button"
        className="flex min-w-0 items-center gap-1 text-left hover:text-fg"
        aria-current={entry.id === active ? "page" : undefined}
        onClick={() => {
          actions.setActiveTab(entry.id);
          if (inMenu) setMenuOpen(false);
        }}
      >
        <TabLabel entry={entry} />
      </button>
      <button
        type="button"
        title={`Close ${entry.name}`}
        aria-label={`Close ${entry.name}`}
        data-kind="dismissal"
        data-recovers="Open it again from the service"
        className="flex size-5 shrink-0 items-center justify-center rounded-box text-fg-dim hover:bg-highlight-chrome hover:text-fg"
        onClick={() => actions.closeTab(entry.id)}
      >
        <Icon name="close" size={3} />
      </button>
    </div>
  );

  return (
    <div
      ref={strip}
      data-bar="tabs"
      className="relative flex h-11 shrink-0 items-center gap-1 border-b border-edge bg-panel px-2"
    >
      <button
        type="button"
        data-tab-part="fixed"
        data-tab="overview"
        className={`relative flex h-full shrink-0 items-center px-2 text-body ${
          active === "overview"
            ? "text-fg after:absolute after:inset-x-0 after:bottom-0 after:h-0.5 after:bg-accent"
            : "text-fg-secondary hover:text-fg"
        }`}
        aria-current={active === "overview" ? "page" : undefined}
        onClick={() => actions.setActiveTab("overview")}
      >
        Overview
      </button>
      {entries.map((e, i) => (shown.includes(i) ? tab(e) : null))}
      <button
        type="button"
        data-tab-part="fixed"
        title="New terminal"
        aria-label="New terminal"
        data-kind="make-one"
        data-recovers="Close the terminal"
        className="flex size-7 shrink-0 items-center justify-center rounded-box text-fg-secondary hover:bg-highlight-chrome hover:text-fg"
        onClick={() => actions.newRunnerTab()}
      >
        <Icon name="plus" />
      </button>
      <span data-tab-part="spacer" className="min-w-4 flex-1" />
      {measuring && (
        <span
          data-tab-part="measure"
          aria-hidden="true"
          className="invisible absolute flex items-center gap-1 px-2 text-body"
        >
          +88 more
          <Icon name="disclosed" size={3} />
        </span>
      )}
      {!measuring && hidden.length > 0 && (
        <div ref={menuRef} className="static shrink-0" data-tab-part="fixed">
          <button
            type="button"
            aria-expanded={menuOpen}
            className="flex h-7 items-center gap-1 rounded-box px-2 text-body text-fg-secondary hover:bg-highlight-chrome hover:text-fg"
            onClick={() => setMenuOpen(!menuOpen)}
          >
            {`+${hidden.length} more`}
            <Icon name="disclosed" size={3} />
          </button>
          {menuOpen && (
            <PopoverMenu align="right" label="Tabs not shown" onClose={() => setMenuOpen(false)}>
              <p className="px-3 py-1 text-label-micro uppercase tracking-label-micro text-fg-secondary">Not shown</p>
              <div className="max-h-56 overflow-y-auto">{hidden.map((e) => tab(e, true))}</div>
            </PopoverMenu>
          )}
        </div>
      )}
    </div>
  );
}
