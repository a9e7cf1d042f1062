// A project's first tab: its actions, then its services as cards grouped by
// how they are doing, crashed first.
import { memo, useDeferredValue, useEffect, useRef, useState } from "react";
import { isLive, liveOwnership, revealLabel, runStateDetail, runStateOf, type RunStateKind } from "../model";
import { actions, app, useApp, type AppState } from "../store";
import type { Project, ProjectAction, Service } from "../types";
import { AdoptedTag, CardGrid, CollapsingToolbar, StateLine, ToolbarButton } from "../ui/controls";
import { FrameworkBadge } from "../ui/brands";
import { PortList, firstWebPort, httpAddress, openAddress } from "../ui/ports";
import { formatCpu, formatMemory } from "../ui/format";
import { ReadinessStrip } from "../ui/readiness";
import { LogLineContent } from "../log";
import { ConfirmDialog } from "../ui/Dialog";
import { Icon } from "../ui/icons";
import { ActionEditorDialog, ActionsPanel, deleteConfirmMessage, runConfirmMessage } from "./Actions";
import { CrashRecoveryPanel, crashDetail, recoveryErrorText } from "./CrashRecovery";

/** A folder shortened to its last two segments. */
export function compactPath(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length < 2 ? path : `…/${parts.slice(-2).join("/")}`;
}

/**
 * A store read whose result is kept while every field stays the same; it is
 * not even computed again while the store entries it reads (`inputs`) are
 * the same objects.
 */
function useShallowApp<T extends Record<string, unknown>>(
  inputs: (s: AppState) => unknown[],
  select: (s: AppState) => T,
): T {
  const last = useRef<T | null>(null);
  const seen = useRef<unknown[] | null>(null);
  return useApp((s) => {
    const now = inputs(s);
    const before = seen.current;
    if (last.current && before && now.every((v, i) => Object.is(v, before[i]))) return last.current;
    seen.current = now;
    const next = select(s);
    const prev = last.current;
    if (prev && Object.keys(next).every((k) => Object.is(next[k], prev[k]))) return prev;
    last.current = next;
    return next;
  });
}

const TAIL = 6;
const NO_PORTS: never[] = [];

function CardMetrics({ id }: { id: string }) {
  // The texts shown, not the sample: a new sample that reads the same (most
  // of them, every tick) renders nothing.
  const cpu = useApp((s) => (s.metrics[id] ? formatCpu(s.metrics[id].cpu) : null));
  const mem = useApp((s) => (s.metrics[id] ? formatMemory(s.metrics[id].mem_bytes) : null));
  if (cpu === null || mem === null) return null;
  return (
    <span className="ml-auto flex shrink-0 gap-3 text-label tabular-nums">
      <span>
        <span className="text-fg-dim">CPU </span>
        <span className="text-fg">{cpu}</span>
      </span>
      <span>
        <span className="text-fg-dim">MEM </span>
        <span className="text-fg">{mem}</span>
      </span>
    </span>
  );
}

export const ServiceCard = memo(function ServiceCard({
  service,
  onEdit,
  group,
}: {
  service: Service;
  onEdit: (s: Service) => void;
  group?: RunStateKind;
}) {
  const id = service.id;
  // One subscription for the card's facts, kept while none changes: a status
  // that only moves its revision, or new metrics, re-render no more of the
  // card than what shows them.
  const facts = useShallowApp(
    (s) => [
      s.runtimeViews[id],
      s.statuses[id],
      s.serviceErrors[id],
      s.ports[id],
      s.metrics[id],
      s.frameworks[service.path],
      s.servicePending[id],
      s.crashAcknowledgement,
    ],
    (s) => {
      const view = s.runtimeViews[id];
      const state = runStateOf(s.statuses, id);
      return {
        state,
        generation: view?.generation ?? null,
        coreStatus: view?.status ?? null,
        crashLine: state.state === "crashed" ? crashDetail(view) : null,
        waiting: view?.status === "starting" && view.readiness?.kind === "waiting",
        troubled: recoveryErrorText(view, s.serviceErrors[id]) !== null,
        ports: s.ports[id] ?? NO_PORTS,
        hasSample: s.metrics[id] !== undefined,
        framework: s.frameworks[service.path],
        busy: s.servicePending[id] === true || view?.recovery?.phase === "pending",
        acknowledgement: s.crashAcknowledgement,
      };
    },
  );
  const {
    state,
    generation,
    coreStatus,
    crashLine,
    waiting,
    troubled,
    ports,
    hasSample,
    framework,
    busy,
    acknowledgement,
  } = facts;
  const crashed = state.state === "crashed";
  const active = isLive(state);
  // Only an active card previews its log, so a stopped one ignores new lines.
  const logs = useApp((s) => (active ? s.logs[id] : undefined));
  const tail = logs && logs.length > 0 ? logs.slice(-TAIL) : null;
  const [message, setMessage] = useState("");
  const startRef = useRef<HTMLDivElement>(null);

  const stopped = state.state === "stopped";
  const detail = crashed ? crashLine : runStateDetail(state);
  const first = ports[0];
  const web = firstWebPort(ports);

  // The groups follow a frame later: a card still shown in its old group
  // leaves the acknowledgement to the card that takes its place in the new one.
  const settled = group === undefined || group === state.state;
  useEffect(() => {
    if (!acknowledgement || acknowledgement.serviceId !== id || !settled) return;
    if (generation !== acknowledgement.generation || coreStatus !== "idle") return;
    startRef.current?.querySelector<HTMLButtonElement>("button")?.focus();
    // The acknowledgement is a one-time event of the store: the card answers
    // it with the focus, the announcement and clearing it, all at once.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setMessage(`${service.name} returned to Stopped. Logs kept.`);
    app.set({ crashAcknowledgement: null });
  }, [acknowledgement, generation, coreStatus, id, service.name, settled]);
  // A new crash takes back the announcement of the last return to Stopped.
  if (coreStatus === "crashed" && message !== "") setMessage("");

  return (
    <article
      data-card=""
      data-state={state.state}
      aria-label={service.name}
      className="flex min-w-0 flex-col overflow-hidden rounded-box border border-edge bg-panel"
    >
      <div className={`flex flex-col gap-1 px-3 py-2 ${crashed ? "bg-crashed-wash" : ""}`}>
        <div data-card-head="" className="flex min-w-0 items-center gap-2">
          <FrameworkBadge framework={framework} size={20} boxed={false} />
          <span className={`min-w-0 truncate text-title text-fg ${crashed ? "font-semibold" : ""}`}>
            {service.name}
          </span>
          <AdoptedTag ownership={active ? liveOwnership(state) : null} />
          <span className="ml-auto min-w-0 shrink truncate font-mono text-label text-fg-dim" title={service.path}>
            {compactPath(service.path)}
          </span>
        </div>
        {(!stopped || (!crashed && first) || (!crashed && hasSample)) && (
          <div className="flex min-w-0 items-baseline gap-3">
            {!stopped && <StateLine state={state} detail={detail} on={crashed ? "wash" : "raised"} />}
            {!crashed && first && (
              <span className="shrink-0 font-mono text-label tabular-nums text-fg">
                {`${first.host}:${first.port}`}
                {ports.length > 1 && <span className="text-fg-dim">{` +${ports.length - 1}`}</span>}
              </span>
            )}
            {!crashed && hasSample && <CardMetrics id={id} />}
          </div>
        )}
      </div>
      <div className="flex flex-col gap-2 px-3 pb-3 pt-1 empty:hidden">
        {waiting && <ReadinessStrip serviceId={id} />}
        {(crashed || busy || troubled) && (
          <CrashRecoveryPanel service={service} onDismiss={() => void actions.dismissServiceCrash(id)} />
        )}
        {!crashed && (
          <div ref={startRef}>
            <CollapsingToolbar collapses={false}>
              {active ? (
                <ToolbarButton
                  label="Stop"
                  icon="stop"
                  effect="changes something here"
                  onClick={() => void actions.stopService(id)}
                />
              ) : (
                <ToolbarButton
                  label="Start"
                  icon="start"
                  effect="changes something here"
                  disabled={busy}
                  onClick={() => void actions.startService(id)}
                />
              )}
              {active && web && (
                <ToolbarButton
                  label="Open"
                  icon="globe"
                  effect="changes which surface is in view"
                  onClick={() => openAddress(httpAddress(web))}
                />
              )}
              <ToolbarButton
                label="Code"
                icon="editor"
                effect="changes which surface is in view"
                onClick={() => void actions.openInEditor(service.path)}
              />
              <ToolbarButton
                label={revealLabel()}
                icon="finder"
                effect="changes which surface is in view"
                onClick={() => void actions.showInFinder(service.path)}
              />
              {!active && (
                <ToolbarButton
                  label="Edit"
                  icon="edit"
                  effect="changes which surface is in view"
                  onClick={() => onEdit(service)}
                />
              )}
            </CollapsingToolbar>
          </div>
        )}
        {!crashed && ports.length > 1 && <PortList records={ports} />}
        {tail && (
          <div className="relative flex h-[calc(6*var(--line-log)+var(--pad-2))] flex-col justify-end overflow-hidden rounded-box border border-log-hair bg-inset px-1 py-1 font-mono text-log text-fg-log">
            {tail.map((entry) => (
              <div
                key={entry.seq}
                className="log-line min-w-0 shrink-0 truncate !whitespace-pre"
                {...(entry.stream !== "stdout" ? { "data-lane": entry.stream } : {})}
              >
                <span className="min-w-0 truncate">
                  <LogLineContent entry={entry} />
                </span>
              </div>
            ))}
            <button
              type="button"
              className="absolute inset-0 opacity-0 focus-visible:opacity-100"
              aria-label={`Open logs for ${service.name}`}
              onClick={() => actions.openLogTab(id)}
            >
              <span className="sr-only">Open logs</span>
            </button>
          </div>
        )}
        <p role="status" aria-live="polite" className="sr-only">
          {message}
        </p>
      </div>
    </article>
  );
});

const GROUP_ORDER: RunStateKind[] = ["crashed", "starting", "running", "stopped"];

type EditorState = { mode: "create"; groupId: string } | { mode: "edit"; action: ProjectAction } | null;
type Confirmation = { type: "action-run" | "action-delete"; action: ProjectAction } | null;

function AddServiceButton({ onPress }: { onPress: () => void }) {
  return (
    <button
      type="button"
      data-dashed="make-one"
      className="flex min-h-[calc(24*var(--pad-1))] items-center justify-center gap-2 rounded-box border border-dashed border-edge-strong text-body text-fg-secondary hover:border-accent-line hover:text-fg"
      onClick={onPress}
    >
      <Icon name="plus" />
      Add service
    </button>
  );
}

function ServiceGroups({
  project,
  onNewService,
  onEditService,
}: {
  project: Project;
  onNewService: () => void;
  onEditService: (s: Service) => void;
}) {
  const services = useApp((s) => s.services);
  // Regrouping remounts the cards that move, so it renders after the cards
  // have shown their new states, in a render that gives way to the frame.
  const statuses = useDeferredValue(useApp((s) => s.statuses));
  const mine = services.filter((s) => s.project_id === project.id);
  const groups = GROUP_ORDER.map((kind) => ({
    kind,
    cards: mine.filter((s) => runStateOf(statuses, s.id).state === kind),
  })).filter((g) => g.cards.length > 0);
  if (groups.length === 0)
    return (
      <CardGrid>
        <AddServiceButton onPress={onNewService} />
      </CardGrid>
    );
  return (
    <div className="flex flex-col gap-3">
      {groups.map(({ kind, cards }, i) => (
        <CardGrid key={kind}>
          {cards.map((s) => (
            <ServiceCard key={s.id} service={s} onEdit={onEditService} group={kind} />
          ))}
          {i === groups.length - 1 && <AddServiceButton onPress={onNewService} />}
        </CardGrid>
      ))}
    </div>
  );
}

export function OverviewTab({
  projectId,
  onNewService,
  onEditService,
}: {
  projectId: string;
  onNewService: (prefill?: Partial<Service>) => void;
  onEditService: (s: Service) => void;
}) {
  const project = useApp((s) => s.projects.find((p) => p.id === projectId) ?? null);
  const [editor, setEditor] = useState<EditorState>(null);
  const [confirmation, setConfirmation] = useState<Confirmation>(null);
  if (!project) return null;
  const run = (a: ProjectAction) =>
    a.confirm ? setConfirmation({ type: "action-run", action: a }) : void actions.runAction(a);
  return (
    <div data-slot="overview" className="h-full overflow-y-scroll p-4">
      <section data-section="actions" className="mb-4">
        <ActionsPanel
          project={project}
          onAdd={(groupId) => setEditor({ mode: "create", groupId })}
          onEdit={(action) => setEditor({ mode: "edit", action })}
          onRun={run}
        />
      </section>
      <section data-section="services">
        <ServiceGroups project={project} onNewService={() => onNewService()} onEditService={onEditService} />
      </section>
      {editor && (
        <ActionEditorDialog
          projectId={project.id}
          groupId={editor.mode === "create" ? editor.groupId : (editor.action.group_id ?? "default")}
          action={editor.mode === "edit" ? editor.action : undefined}
          onClose={() => setEditor(null)}
          onDelete={
            editor.mode === "edit"
              ? () => {
                  setEditor(null);
                  setConfirmation({ type: "action-delete", action: editor.action });
                }
              : undefined
          }
        />
      )}
      {confirmation?.type === "action-run" && (
        <ConfirmDialog
          title="Run this action?"
          message={runConfirmMessage(confirmation.action)}
          confirmLabel="Run"
          requireName={confirmation.action.name}
          onConfirm={() => {
            setConfirmation(null);
            void actions.runAction(confirmation.action);
          }}
          onCancel={() => setConfirmation(null)}
        />
      )}
      {confirmation?.type === "action-delete" && (
        <ConfirmDialog
          title="Delete action?"
          message={deleteConfirmMessage(confirmation.action)}
          confirmLabel="Delete"
          onConfirm={() => {
            setConfirmation(null);
            actions.deleteAction(project.id, confirmation.action.id);
          }}
          onCancel={() => setConfirmation(null)}
        />
      )}
    </div>
  );
}
