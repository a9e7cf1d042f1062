// What a crashed or conflicting service offers: the recovery choices its port
// holders allow, the details of the failure, and the way back to Stopped.
import { useId, useState } from "react";
import { runStateOf } from "../model";
import { actions, useApp } from "../store";
import type { PortHolder, ServiceStatus, Service } from "../types";
import { looks } from "../ui/controls";

export const RECOVERY_OUTCOME_TEXTS: Record<string, string> = {
  "conflict-changed": "The port holder changed. Review the updated targets and choose again.",
  "config-save": "Configuration could not be saved. Retry after saving it.",
  "not-eligible": "These targets cannot be adopted or stopped safely.",
  "port-not-free": "The port is still occupied. No new service was started.",
  "start-failed": "The service could not start. Check the configuration and try again.",
  "stop-failed": "The existing target could not be stopped.",
  "state-changed": "The service or configuration changed. Review its current state and try again.",
  internal: "The current service state could not be read. Try again.",
};

/** A known outcome code reads as its sentence; anything else shows as it came. */
export const outcomeText = (error: string) =>
  Object.hasOwn(RECOVERY_OUTCOME_TEXTS, error) ? RECOVERY_OUTCOME_TEXTS[error] : error;

// The core sends null where a holder has no such field: null counts as absent.
const has = (v: string | null | undefined): v is string => typeof v === "string" && v !== "";

export type RecoveryChoices = { useExisting: boolean; stopAndStart: boolean; retry: boolean };

/** Which recovery buttons a crash offers, from the conflict's holders. */
export function recoveryChoices(view: ServiceStatus | undefined): RecoveryChoices {
  const matches = view?.config_matches ?? view?.conflict?.config_matches ?? true;
  const holders = view?.conflict?.holders ?? [];
  const some = matches && holders.length > 0;
  const useExisting =
    some &&
    holders.every((h) => h.kind === "native" && has(h.identity) && typeof h.pgid === "number" && h.pgid > 0) &&
    new Set(holders.map((h) => h.pgid)).size === 1;
  const stopAndStart = some && holders.every((h) => has(h.identity) && h.kind !== "docker-infra");
  return { useExisting, stopAndStart, retry: !useExisting && !stopAndStart };
}

const targetOf = (h: PortHolder) => (has(h.container) ? h.container : `${h.name} (PID ${h.pid})`);

function holderLine(h: PortHolder): string {
  let line = `${h.name} · PID ${h.pid}`;
  if (has(h.container)) line += ` · ${h.container}`;
  const folder = has(h.cwd) ? h.cwd : has(h.workdir) ? h.workdir : null;
  if (folder) line += ` · ${folder}`;
  return line;
}

/** The details lines of a crash, in the order they show. */
export function crashDetailLines(
  view: ServiceStatus | undefined,
  exitCode: number | null,
  serviceName: string,
): string[] {
  const lines: string[] = [];
  const failure = view?.failure ?? null;
  const message = has(failure?.message) ? failure.message : null;
  if (message) lines.push(message);
  if (typeof exitCode === "number") lines.push(`Exit code: ${exitCode}`);
  if (failure?.kind === "signal" && !message) lines.push("Process terminated by a signal.");
  const matches = view?.config_matches ?? view?.conflict?.config_matches ?? true;
  if (!matches) lines.push("Previous run. Configuration changed. Retry with the updated command.");
  const conflict = view?.conflict ?? null;
  if (conflict) {
    lines.push(`Port ${conflict.port} is occupied by:`);
    for (const h of conflict.holders) lines.push(holderLine(h));
    if (conflict.holders.some((h) => h.kind === "docker-infra"))
      lines.push("Free this port from Docker manually. Harbrine cannot stop Docker infrastructure.");
  }
  const holders = conflict?.holders ?? [];
  if (holders.some((h) => h.kind !== "docker-infra" && !has(h.identity)))
    lines.push("Target identity is unavailable. Port recovery cannot safely act on it.");
  const choices = recoveryChoices(view);
  if (choices.useExisting) lines.push("Use the existing process. Harbrine cannot attach its output or terminal input.");
  if (choices.stopAndStart) {
    lines.push("Stop the existing process, then start this service.");
    lines.push(`Stops ${holders.map(targetOf).join(", ")} and starts ${serviceName}.`);
  }
  return lines;
}

/** The one-line reason a card prints after the word Crashed. */
export function crashDetail(view: ServiceStatus | undefined): string {
  const conflict = view?.conflict;
  if (conflict)
    return conflict.holders.some((h) => h.kind === "docker-infra")
      ? `Port ${conflict.port} is held by Docker`
      : `Port ${conflict.port} is already in use`;
  const failure = view?.failure;
  if ((failure?.kind === "spawn" || failure?.kind === "terminal") && has(failure.message))
    return Array.from(failure.message.replace(/\s+/g, " ").trim()).slice(0, 160).join("");
  if (failure?.kind === "signal") return "Process terminated by a signal";
  return "Service stopped unexpectedly";
}

const issueKey = (view: ServiceStatus | undefined) =>
  [
    view?.generation,
    view?.conflict?.issue_revision,
    view?.config_matches,
    view?.failure?.kind,
    view?.failure?.message,
  ].join(":");

/** The error text of a service: the recovery's outcome first, else its error of this generation. */
export function recoveryErrorText(
  view: ServiceStatus | undefined,
  error: { generation: number; message: string } | undefined,
) {
  const recovery = view?.recovery?.error;
  if (has(recovery)) return recovery;
  if (error && error.generation === (view?.generation ?? 0) && has(error.message)) return error.message;
  return null;
}

export function CrashRecoveryPanel({ service, onDismiss }: { service: Service; onDismiss: () => void }) {
  const id = service.id;
  const view = useApp((s) => s.runtimeViews[id]);
  const state = useApp((s) => runStateOf(s.statuses, id));
  const serviceError = useApp((s) => s.serviceErrors[id]);
  const pending = useApp((s) => s.servicePending[id] === true);
  const detailsId = useId();
  const key = issueKey(view);
  const [openFor, setOpenFor] = useState<string | null>(null);
  // New trouble always starts with the details closed.
  const trouble = `${key}|${state.state}`;
  const [troubleShown, setTroubleShown] = useState(trouble);
  if (troubleShown !== trouble) {
    setTroubleShown(trouble);
    setOpenFor(null);
  }

  const recovering = view?.recovery?.phase === "pending";
  const busy = pending || recovering;
  const crashed = state.state === "crashed";
  const error = recoveryErrorText(view, serviceError);
  if (!crashed && !busy && error === null) return null;

  const choices = recoveryChoices(view);
  const open = openFor === key;
  const exitCode = state.state === "crashed" ? state.exitCode : null;
  return (
    <div data-service-recovery="" className="flex flex-col gap-2">
      {crashed && (
        <div data-crash-actions="" className="flex flex-wrap items-center gap-2">
          {choices.useExisting && (
            <button
              type="button"
              className={looks.primary("raised")}
              disabled={busy}
              onClick={() => void actions.recoverService(id, "adopt")}
            >
              Use existing
            </button>
          )}
          {choices.stopAndStart && (
            <button
              type="button"
              className={choices.useExisting ? looks.secondary("raised") : looks.primary("raised")}
              disabled={busy}
              onClick={() => void actions.recoverService(id, "replace")}
            >
              Stop &amp; start
            </button>
          )}
          {choices.retry && (
            <button
              type="button"
              className={looks.primary("raised")}
              disabled={busy}
              onClick={() => void actions.recoverService(id, "retry")}
            >
              Retry
            </button>
          )}
          <button type="button" className={looks.secondary("raised")} onClick={() => actions.openLogTab(id)}>
            View logs
          </button>
          <button
            type="button"
            data-crash-disclosure=""
            className={`${looks.quiet("raised")} ml-auto`}
            aria-expanded={open}
            aria-controls={detailsId}
            onClick={() => setOpenFor(open ? null : key)}
          >
            Details <span aria-hidden="true">{open ? "⌃" : "⌄"}</span>
          </button>
        </div>
      )}
      {crashed && (
        <div
          id={detailsId}
          data-crash-details=""
          hidden={!open}
          className="flex flex-col gap-0.5 break-words text-label text-fg-secondary"
        >
          {crashDetailLines(view, exitCode, service.name).map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </div>
      )}
      {busy && (
        <p role="status" className="text-label text-fg-secondary">
          {recovering ? "Recovery in progress…" : "Service operation in progress…"}
        </p>
      )}
      {error !== null && (
        <p role="status" className="break-words text-label text-crashed">
          {outcomeText(error)}
        </p>
      )}
      {crashed && (
        <div className="flex flex-wrap items-center gap-2">
          <button type="button" className={looks.quiet("raised")} disabled={busy || !view} onClick={onDismiss}>
            Dismiss crash
          </button>
          <span className="text-label text-fg-secondary">Return to Stopped. Keep logs.</span>
        </div>
      )}
    </div>
  );
}
