// The open project's header: banner, logo, name, Start all / Stop all, the
// project's error, its description, its links (as many as fit) and the count.
import { useLayoutEffect, useRef, useState } from "react";
import { isSafeUrl, openUrl } from "../bridge";
import { LOG_PREFIX } from "../log";
import { bannerOf, isRunnerTab, runStateOf, viewTarget } from "../model";
import { actions, activeTabOf, app, useApp } from "../store";
import type { ProjectLink } from "../types";
import { looks } from "../ui/controls";
import { Icon } from "../ui/icons";
import { ProjectLogo } from "../ui/logo";
import { bannerStyle as bannerVars } from "../ui/banner";

/** How many of `widths`, laid out with `gap` between them, fit in `room`. */
function countFit(widths: number[], gap: number, room: number): number {
  let used = 0;
  for (let i = 0; i < widths.length; i++) {
    used += (i > 0 ? gap : 0) + widths[i];
    if (used > room) return i;
  }
  return widths.length;
}

export interface LinkMeasure {
  widths: number[];
  gap: number;
  probe: number;
  others: number;
}

/** The links shown in a row `width` wide: all when they fit, else as many as leave room for "+n more". */
export function linkFit(m: LinkMeasure, width: number): number {
  const all = countFit(m.widths, m.gap, width - m.others);
  if (all === m.widths.length) return all;
  return countFit(m.widths, m.gap, width - (m.others + m.probe + m.gap));
}

export function useLinkFit(links: ProjectLink[]) {
  const textScale = useApp((s) => s.display.text_scale);
  const row = useRef<HTMLDivElement>(null);
  const measure = useRef<LinkMeasure | null>(null);
  const key = `${textScale}\n${links.map((l) => `${l.id}\t${l.label}`).join("\n")}`;
  // New links or a new text scale measure again. Only the measuring effect
  // writes the key it measured for: a reset written during render is dropped
  // when the size observer's update is still queued at a lower priority, and
  // the row then stayed measuring, its probe in it and every link shown.
  const [measured, setMeasured] = useState<string | null>(null);
  const [fit, setFit] = useState(links.length);
  const measuring = measured !== key;

  useLayoutEffect(() => {
    const el = row.current;
    if (!measuring || !el) return;
    const gap = parseFloat(getComputedStyle(el).columnGap) || 0;
    let probe = 0;
    let others = 0;
    const widths: number[] = [];
    for (const child of [...el.children] as HTMLElement[]) {
      const w = child.getBoundingClientRect().width;
      if (child.hasAttribute("data-link")) widths.push(w);
      else if (child.hasAttribute("data-measure-more")) probe = w;
      else others += w + gap;
    }
    measure.current = { widths, gap, probe, others };
    setMeasured(key);
  }, [measuring, key]);

  useLayoutEffect(() => {
    const el = row.current;
    if (measuring || !el) return;
    const update = () => {
      if (measure.current) setFit(linkFit(measure.current, el.clientWidth));
    };
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measuring]);

  return { row, fit: measuring ? links.length : fit, measuring };
}

/** Opens a link; a refusal is noted where the user is looking, never in a dialog. */
export function useOpenLink(projectId: string) {
  return (link: ProjectLink) => {
    openUrl(link.url).catch((error) => {
      const s = app.store.getState();
      const tab = s.currentProjectId === projectId ? activeTabOf(s) : "overview";
      if (tab === "overview") console.warn("open link:", error);
      // A terminal shows no log lines: its bar carries the notice.
      else if (isRunnerTab(tab) || viewTarget(s, tab)?.kind === "service")
        actions.noteInTab(tab, `Could not open ${link.url}`);
      else
        actions.appendLogs(tab, [
          { stream: "system", text: `${LOG_PREFIX}could not open ${link.url}`, spans: [], ts: Date.now() },
        ]);
    });
  };
}

const LINK_TEXT = "text-title underline-offset-0";

export function LinkRow({ projectId, links }: { projectId: string; links: ProjectLink[] }) {
  const [expanded, setExpanded] = useState(false);
  const { row, fit, measuring } = useLinkFit(links);
  const open = useOpenLink(projectId);
  const shown = measuring || expanded ? links : links.slice(0, fit);
  const hidden = links.length - shown.length;
  return (
    <div
      ref={row}
      data-links=""
      className={`flex min-w-0 items-center gap-3 ${expanded ? "flex-wrap" : "overflow-hidden"}`}
    >
      {shown.map((link) =>
        // Only addresses Harbrine would open become links; a hand-edited one
        // with any other scheme is only its label.
        !isSafeUrl(link.url) ? (
          <span
            key={link.id}
            data-link=""
            className={`inline-flex h-7 shrink-0 items-center whitespace-nowrap text-fg-dim ${LINK_TEXT}`}
          >
            {link.label}
          </span>
        ) : (
          <a
            key={link.id}
            data-link=""
            href={link.url}
            className={`group inline-flex h-7 shrink-0 items-center gap-1 whitespace-nowrap text-fg-secondary hover:text-fg ${LINK_TEXT}`}
            onClick={(e) => {
              e.preventDefault();
              open(link);
            }}
          >
            <span className="border-b border-edge-strong group-hover:border-accent">{link.label}</span>
            <span aria-hidden="true" className="text-label text-fg-faint group-hover:text-accent">
              ↗
            </span>
          </a>
        ),
      )}
      {hidden > 0 && (
        <button
          type="button"
          aria-expanded={false}
          className={`shrink-0 whitespace-nowrap border-b border-edge-strong text-fg-dim ${LINK_TEXT}`}
          onClick={() => setExpanded(true)}
        >
          {`+${hidden} more`}
        </button>
      )}
      {measuring && (
        <span
          data-measure-more=""
          aria-hidden="true"
          className={`invisible shrink-0 whitespace-nowrap border-b ${LINK_TEXT}`}
        >
          +88 more
        </span>
      )}
      {expanded && links.length > fit && (
        <button
          type="button"
          aria-expanded={true}
          className={`shrink-0 whitespace-nowrap border-b border-edge-strong text-fg-dim ${LINK_TEXT}`}
          onClick={() => setExpanded(false)}
        >
          Fewer
        </button>
      )}
    </div>
  );
}

export function ProjectHeader({ projectId, onEdit }: { projectId: string; onEdit: () => void }) {
  const project = useApp((s) => s.projects.find((p) => p.id === projectId));
  const services = useApp((s) => s.services);
  const statuses = useApp((s) => s.statuses);
  const error = useApp((s) => s.projectErrors[projectId]);
  if (!project) return null;
  const mine = services.filter((s) => s.project_id === projectId);
  const running = mine.filter((s) => runStateOf(statuses, s.id).state === "running").length;
  const active = mine.some((s) => {
    const state = statuses[s.id]?.state;
    return state === "starting" || state === "running";
  });
  const preset = bannerOf(project);
  return (
    <header data-project-header="" className="relative overflow-hidden border-b border-edge-strong bg-panel">
      <div
        aria-hidden="true"
        data-banner={preset}
        className="banner-ink banner-layers absolute inset-0"
        style={bannerVars(preset)}
      />
      <div className="relative flex gap-3 px-4 pb-3 pt-[calc(var(--pad-4)*1.9)]">
        <ProjectLogo project={project} size="calc(56px * var(--text-scale))" ratio={0.42} />
        <div className="grid min-w-0 flex-1 grid-cols-[minmax(0,1fr)_auto] gap-x-4 gap-y-[calc(var(--pad-1)/2)]">
          <p className="min-w-0 truncate text-display font-semibold text-fg">{project.name}</p>
          <div className="flex items-center gap-2">
            {active ? (
              <button
                type="button"
                data-project-service-control=""
                data-rung="stop-lead"
                className={looks.lead(true)}
                onClick={() => void actions.stopProject(projectId)}
              >
                <Icon name="stop" />
                Stop all
              </button>
            ) : (
              <button
                type="button"
                data-project-service-control=""
                data-rung="lead"
                className={looks.lead()}
                disabled={mine.length === 0}
                onClick={() => void actions.startProject(projectId)}
              >
                <Icon name="start" />
                Start all
              </button>
            )}
            <button type="button" className={looks.secondary("raised")} onClick={onEdit}>
              Edit
            </button>
          </div>
          {error && (
            <p role="status" className="col-span-2 break-words text-label text-crashed">
              {error}
            </p>
          )}
          {project.description !== "" && (
            <>
              <p className="min-w-0 truncate text-body text-fg-dim">{project.description}</p>
              <span />
            </>
          )}
          <LinkRow key={projectId} projectId={projectId} links={project.links} />
          <p className="self-center justify-self-end whitespace-nowrap text-label uppercase tracking-label tabular-nums text-running">
            {mine.length === 0 ? "NO SERVICES" : `${running}/${mine.length} RUNNING`}
          </p>
        </div>
      </div>
    </header>
  );
}
