// Home: every project as a tile or a row, with its state, chips and CPU trend.
import { memo, useCallback, useDeferredValue, useEffect, useLayoutEffect, useRef, useState } from "react";
import { bannerOf, runStateOf, worstService } from "../model";
import { actions, useApp, type AppState } from "../store";
import type { Project } from "../types";
import { Icon } from "../ui/icons";
import {
  SectionHeader,
  SegmentedControl,
  StateLine,
  StateMarker,
  TileGrid,
  looks,
  surfaceSecondary,
} from "../ui/controls";
import { EmptyLockup } from "../ui/StatusMark";
import { formatCpu, formatMemory, sumMetrics } from "../ui/format";
import { bannerStyle as bannerVars } from "../ui/banner";
import { FrameworkBadge } from "../ui/brands";
import { ProjectLogo } from "../ui/logo";
import { HomeTerminalLauncher } from "./RunnerView";
import { observeSize } from "../windowWatch";

// Hundreds of projects mount a dozen per frame, and a layout being left (already
// hidden) unmounts a few dozen per frame, so switching the layout never holds
// one frame for all of them.
const REVEAL_STEP = 12;
const LEAVE_STEP = 40;
export function useRevealed(total: number, leaving = false, onGone?: () => void): number {
  const [shown, setShown] = useState(() => Math.min(total, REVEAL_STEP));
  const count = Math.min(total, shown);
  useEffect(() => {
    if (leaving && count === 0) return onGone?.();
    if (!leaving && count >= total) return;
    const frame = requestAnimationFrame(() =>
      setShown((n) => (leaving ? Math.max(0, Math.min(total, n) - LEAVE_STEP) : Math.min(total, n + REVEAL_STEP))),
    );
    return () => cancelAnimationFrame(frame);
  }, [count, total, leaving, onGone]);
  return count;
}

export type HomeProps = { onNewProject: (prefill?: { name: string }) => void; onEditProject: (id: string) => void };

function useProjectFacts(project: Project) {
  const services = useApp((s) => s.services);
  const statuses = useApp((s) => s.statuses);
  const metrics = useApp((s) => s.metrics);
  const cpuHistory = useApp((s) => s.cpuHistory);
  return projectFacts({ services, statuses, metrics, cpuHistory }, project);
}

function projectFacts(s: Pick<AppState, "services" | "statuses" | "metrics" | "cpuHistory">, project: Project) {
  const services = s.services.filter((x) => x.project_id === project.id);
  const worst = worstService(services, s.statuses);
  const running = services.filter((x) => runStateOf(s.statuses, x.id).state === "running").length;
  const samples = services.flatMap((x) => (s.metrics[x.id] ? [s.metrics[x.id]] : []));
  return {
    services,
    worst,
    crashed: worst?.state.state === "crashed",
    running,
    resources: samples.length > 0 ? sumMetrics(samples) : null,
    history: s.cpuHistory[project.id] ?? [],
  };
}

const SPARK = "▁▂▃▄▅▆▇█";
const TONES = ["var(--text-faint)", "var(--text-dim)", "var(--text-secondary)", "var(--text-primary)"];

/** Levels and tone runs of a sparkline: pure, so the table of cases can check it. */
export function sparkRuns(samples: number[], capacity: number): { text: string; tone: number }[] {
  const window = capacity > 0 ? samples.slice(-capacity) : [];
  const peak = Math.max(0, ...window);
  const cells = window.map((v) => {
    const level = peak === 0 ? 0 : Math.floor(Math.min(1, Math.max(0, v / peak)) * 7 + 0.5);
    return { ch: SPARK[level], tone: Math.min(3, Math.floor((level / 7) * 4)) };
  });
  for (let i = cells.length; i < capacity; i++) cells.push({ ch: "·", tone: 0 });
  const runs: { text: string; tone: number }[] = [];
  for (const c of cells) {
    if (runs.length && runs[runs.length - 1].tone === c.tone) runs[runs.length - 1].text += c.ch;
    else runs.push({ text: c.ch, tone: c.tone });
  }
  return runs;
}

export function CpuSparkline({ samples, capacity: fixed }: { samples: number[]; capacity?: number }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [measured, setMeasured] = useState(0);
  useLayoutEffect(() => {
    if (fixed !== undefined) return;
    const el = ref.current;
    if (!el) return;
    return observeSize(el, () =>
      setMeasured(Math.floor(el.clientWidth / (0.6 * parseFloat(getComputedStyle(el).fontSize || "12")))),
    );
  }, [fixed]);
  const capacity = fixed ?? measured;
  return (
    <span
      ref={ref}
      aria-hidden="true"
      data-band=""
      data-samples={samples.length}
      data-band-capacity={fixed}
      className="block overflow-x-clip whitespace-nowrap text-body leading-none"
    >
      {sparkRuns(samples, capacity).map((r, i) => (
        <span key={i} style={{ color: TONES[r.tone] }}>
          {r.text}
        </span>
      ))}
    </span>
  );
}

// Memoised: revealing more tiles, or a change to one project, re-renders only
// the tiles whose own inputs changed.
const ProjectTile = memo(function ProjectTile({
  project,
  onEditProject,
}: {
  project: Project;
  onEditProject: (id: string) => void;
}) {
  const onEdit = () => onEditProject(project.id);
  const facts = useProjectFacts(project);
  const frameworks = useApp((s) => s.frameworks);
  const preset = bannerOf(project);
  const chips = [...facts.services].sort((a, b) => a.name.localeCompare(b.name));
  const shownChips = chips.length > 4 ? chips.slice(0, 3) : chips;
  const more = chips.length - shownChips.length;
  return (
    <article
      data-tile=""
      className="home-item group relative flex flex-col overflow-hidden rounded-box border border-edge bg-panel hover:border-accent transition-colors duration-[var(--dur-hover)]"
    >
      <div
        data-banner={preset}
        className="banner-ink tile-banner grid grid-cols-[auto_1fr_auto] gap-x-3 px-3 pt-3"
        style={bannerVars(preset)}
      >
        <div className="row-span-2 pt-[var(--tile-banner-h)]">
          <ProjectLogo project={project} size="var(--tile-logo)" ratio={0.42} />
        </div>
        <button
          type="button"
          aria-label={`Open ${project.name}`}
          className={`min-w-0 truncate pt-[var(--tile-banner-h)] text-left text-title text-fg after:absolute after:inset-0 ${facts.crashed ? "font-semibold" : "font-normal"}`}
          onClick={() => actions.openProject(project.id)}
        >
          {project.name}
        </button>
        <div className="relative z-[1] pt-[var(--tile-banner-h)]">
          <button
            type="button"
            className={looks.icon("raised")}
            title={`Edit ${project.name}`}
            aria-label={`Edit ${project.name}`}
            data-kind="edit"
            data-recovers="Esc"
            onClick={onEdit}
          >
            <Icon name="pencil" />
          </button>
        </div>
        <div data-state-row="" className="col-start-2 col-span-2 flex min-w-0 items-center gap-1.5 text-label">
          {facts.worst ? (
            <>
              <StateMarker state={facts.worst.state.state} />
              {facts.running > 0 && (
                <span className="tabular-nums text-fg">{`${facts.running}/${facts.services.length}`}</span>
              )}
              <StateLine state={facts.worst.state} on="raised" />
            </>
          ) : (
            <span className="text-fg-dim">no services</span>
          )}
        </div>
      </div>
      {project.description !== "" && (
        <p data-tile-desc="" className="line-clamp-2 px-3 pt-2 text-label text-fg-secondary">
          {project.description}
        </p>
      )}
      {chips.length > 0 && (
        <div data-chip-row="" className="relative z-[1] flex flex-wrap gap-1.5 px-3 pt-2">
          {shownChips.map((s) => (
            <button
              key={s.id}
              type="button"
              className="inline-flex max-w-full items-center gap-1.5 rounded-box border border-edge bg-panel-2 px-2 py-0.5 text-label text-fg hover:border-accent-line"
              onClick={() => actions.openLogTab(s.id)}
            >
              <FrameworkBadge framework={frameworks[s.path]} size={20} boxed={false} />
              <span className="truncate">{s.name}</span>
            </button>
          ))}
          {more > 0 && (
            <span
              className="inline-flex items-center px-1 text-label text-fg-dim"
              aria-label={`${more} more service${more === 1 ? "" : "s"}`}
            >
              {`+${more}`}
            </span>
          )}
        </div>
      )}
      <div className="pb-3" />
    </article>
  );
});

function CreateProjectTile({ onPress }: { onPress: () => void }) {
  return (
    <button
      type="button"
      data-tile=""
      data-dashed="make-one"
      className="flex min-h-[calc(150px*var(--text-scale))] items-center justify-center rounded-box border border-dashed border-edge-strong text-title text-fg-secondary hover:border-accent-line hover:text-fg"
      onClick={onPress}
    >
      Create project
    </button>
  );
}

export const LIST_TIERS = [
  { tier: "full", need: 96 },
  { tier: "no-desc", need: 82 },
  { tier: "no-mem", need: 74 },
  { tier: "no-band", need: 56 },
] as const;
export type ListTier = (typeof LIST_TIERS)[number]["tier"];
export const pickTier = (cells: number | null): ListTier =>
  cells === null ? "full" : (LIST_TIERS.find((t) => cells >= t.need)?.tier ?? "no-band");

// Character cells of the list's body text, so that the micro-size header and
// the rows share one set of columns.
const cells = (n: number) => `calc(${n} * 0.6 * var(--size-body))`;
const STATE_COL = `calc(${cells(9)} + 8px + var(--pad-2))`;
const COLUMNS: Record<ListTier, string> = {
  full: `${STATE_COL} ${cells(18)} minmax(0,1fr) ${cells(5)} ${cells(16)} ${cells(5)} ${cells(7)} ${cells(6)}`,
  "no-desc": `${STATE_COL} minmax(${cells(18)},1fr) ${cells(5)} ${cells(16)} ${cells(5)} ${cells(7)} ${cells(6)}`,
  "no-mem": `${STATE_COL} minmax(0,1fr) ${cells(5)} ${cells(16)} ${cells(5)} ${cells(6)}`,
  "no-band": `${STATE_COL} minmax(0,1fr) ${cells(5)} ${cells(5)} ${cells(6)}`,
};

function MetricCell({ value, on, col }: { value: string | null; on: "wash" | "overlay"; col?: string }) {
  return (
    <span
      data-col={col}
      className={`text-right text-label tabular-nums ${value === null ? surfaceSecondary(on) : "text-fg"}`}
    >
      {value ?? "—"}
    </span>
  );
}

type Leaving = { leaving: boolean; onGone: () => void };

function ProjectListTable({
  projects,
  onEditProject,
  leaving,
  onGone,
}: { projects: Project[]; onEditProject: (id: string) => void } & Leaving) {
  const ref = useRef<HTMLDivElement>(null);
  const textScale = useApp((s) => s.display.text_scale);
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const style = getComputedStyle(el);
      const rootScale = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--text-scale")) || 1;
      const cell = (parseFloat(style.fontSize) / rootScale) * textScale * 0.6;
      const next = Math.round((el.clientWidth / cell) * 10) / 10;
      setWidth((old) => (old === next ? old : next));
    };
    return observeSize(el, measure);
  }, [textScale]);
  const tier = pickTier(width);
  const sorted = [...projects].sort((a, b) => a.name.localeCompare(b.name));
  const revealed = useRevealed(sorted.length, leaving, onGone);
  // The columns follow the tier through the stylesheet, so a tier change
  // re-renders no row.
  const columns = { ["--list-columns" as string]: COLUMNS[tier] };
  return (
    <div
      ref={ref}
      data-project-list=""
      data-list-ch={width === null ? "unmeasured" : width.toFixed(1)}
      data-list-tier={tier}
      className="text-body"
      style={columns}
    >
      <div
        aria-hidden="true"
        className="grid grid-cols-[var(--list-columns)] gap-x-2 px-2 pb-1 text-label-micro uppercase text-fg-dim"
      >
        <span>State</span>
        <span>Project</span>
        <span data-col="desc" />
        <span className="text-right">Up</span>
        <span data-col="band">Cpu trend</span>
        <span className="text-right">Cpu</span>
        <span data-col="mem" className="text-right">
          Mem
        </span>
        <span />
      </div>
      {sorted.slice(0, revealed).map((p) => (
        <ProjectListRow key={p.id} project={p} onEditProject={onEditProject} />
      ))}
    </div>
  );
}

const ProjectListRow = memo(function ProjectListRow({
  project,
  onEditProject,
}: {
  project: Project;
  onEditProject: (id: string) => void;
}) {
  const onEdit = () => onEditProject(project.id);
  const facts = useProjectFacts(project);
  const on = facts.crashed ? "wash" : "overlay";
  return (
    <div
      data-project-row=""
      className={`home-item relative grid grid-cols-[var(--list-columns)] min-h-[var(--row-height)] items-center gap-x-2 border-b border-edge px-2 ${
        facts.crashed
          ? "bg-crashed-wash hover:shadow-[inset_0_0_0_1px_var(--interaction)]"
          : "hover:bg-highlight-chrome"
      }`}
    >
      <span className="flex min-w-0 items-center gap-1.5">
        {facts.worst ? (
          <>
            <StateMarker state={facts.worst.state.state} />
            <StateLine state={facts.worst.state} on={on} />
          </>
        ) : (
          <span className="text-label text-fg-dim">no services</span>
        )}
      </span>
      <button
        type="button"
        aria-label={`Open ${project.name}`}
        className={`min-w-0 truncate text-left text-fg after:absolute after:inset-0 ${facts.crashed ? "font-semibold" : ""}`}
        onClick={() => actions.openProject(project.id)}
      >
        {project.name}
      </button>
      <span data-col="desc" className="truncate text-fg-secondary">
        {project.description}
      </span>
      <span className="text-right tabular-nums text-label text-fg">{`${facts.running}/${facts.services.length}`}</span>
      <span data-col="band" className="min-w-0">
        <CpuSparkline samples={facts.history} capacity={16} />
      </span>
      <MetricCell value={facts.resources ? formatCpu(facts.resources.cpu) : null} on={on} />
      <MetricCell col="mem" value={facts.resources ? formatMemory(facts.resources.mem_bytes) : null} on={on} />
      <span className="relative z-[1] flex justify-end">
        <button type="button" className={looks.compact(on)} onClick={onEdit}>
          Edit
        </button>
      </span>
    </div>
  );
});

function ProjectTiles({
  projects,
  onNewProject,
  onEditProject,
  leaving,
  onGone,
}: { projects: Project[] } & HomeProps & Leaving) {
  const revealed = useRevealed(projects.length, leaving, onGone);
  return (
    <TileGrid>
      {projects.slice(0, revealed).map((p) => (
        <ProjectTile key={p.id} project={p} onEditProject={onEditProject} />
      ))}
      <CreateProjectTile onPress={() => onNewProject()} />
    </TileGrid>
  );
}

// The frame hands new callbacks on every render of its own; the tiles and rows
// are memoised, so they get ones that stay the same and call the latest.
function useSteady<A extends unknown[]>(callback: (...args: A) => void): (...args: A) => void {
  const latest = useRef(callback);
  useLayoutEffect(() => {
    latest.current = callback;
  });
  return useCallback((...args: A) => latest.current(...args), []);
}

type Layout = "tiles" | "list";

// The layout being left stays mounted, hidden, until its items are gone.
function useLeaving(shown: Layout): { leaving: Layout | null; gone: () => void } {
  const [state, setState] = useState<{ shown: Layout; leaving: Layout | null }>({ shown, leaving: null });
  let current = state;
  if (state.shown !== shown) {
    current = { shown, leaving: state.shown };
    setState(current);
  }
  const gone = useCallback(() => setState((s) => ({ ...s, leaving: null })), []);
  return { leaving: current.leaving, gone };
}

export function HomeView(props: HomeProps) {
  const onNewProject = useSteady(props.onNewProject);
  const onEditProject = useSteady(props.onEditProject);
  const projects = useApp((s) => s.projects);
  const view = useApp((s) => s.display.project_view);
  // The layout control answers at once; the layout itself follows in a
  // render of its own that gives way to the next frame.
  const shown = useDeferredValue(view);
  const { leaving, gone } = useLeaving(shown);
  return (
    <div className="relative flex min-h-0 flex-1 flex-col bg-shell">
      {projects.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-4 pb-[calc(var(--bar-height)+var(--pad-4))]">
          <EmptyLockup on="base" />
          <p className="text-title text-fg-secondary">No projects yet.</p>
          <button type="button" className={looks.primary("base")} onClick={() => onNewProject()}>
            Create project
          </button>
        </div>
      ) : (
        <div className="min-h-0 flex-1 overflow-y-auto p-4 pb-[calc(var(--bar-height)+var(--pad-4))]">
          <SectionHeader
            label="Projects"
            count={projects.length}
            trailing={
              <SegmentedControl
                label="Project layout"
                value={view}
                options={[
                  { value: "tiles", label: "Grid" },
                  { value: "list", label: "List" },
                ]}
                onChange={(v) => actions.setDisplay({ project_view: v })}
              />
            }
          />
          <div className="mt-3">
            {(shown === "tiles" || leaving === "tiles") && (
              <div hidden={shown !== "tiles"}>
                <ProjectTiles
                  projects={projects}
                  onNewProject={onNewProject}
                  onEditProject={onEditProject}
                  leaving={shown !== "tiles"}
                  onGone={gone}
                />
              </div>
            )}
            {(shown === "list" || leaving === "list") && (
              <div hidden={shown !== "list"}>
                <ProjectListTable
                  projects={projects}
                  onEditProject={onEditProject}
                  leaving={shown !== "list"}
                  onGone={gone}
                />
              </div>
            )}
          </div>
        </div>
      )}
      <HomeTerminalLauncher onNewProject={onNewProject} />
    </div>
  );
}
