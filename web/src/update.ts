// When a downloaded update may finish: the finish guard, the sentence of what
// a restart stops, and UpdateFinishCoordinator, which finishes at once only an
// update the user asked for in this window while nothing is being edited, and
// otherwise asks the core to defer until a click on "Restart to update".
import type { AppState } from "./store";
import type { UpdateStatus } from "./types";

export type DeferReason = "editing" | "window-hidden" | "state-unavailable" | "config-save";
export type FinishRequest =
  | { attemptId: string; mode: "manual" }
  | { attemptId: string; mode: "defer"; reason: DeferReason };
export type Guard = { reason: DeferReason | null; pendingSave: boolean; failedSave: boolean };
export type Intent = "requested" | "defer" | "manual";

export type CoordinatorDeps = {
  guard: () => Guard;
  flush: (retry: boolean) => Promise<void>;
  finish: (request: FinishRequest) => Promise<void>;
  lock: (on: boolean) => void;
  failed: () => void;
};

type GuardState = Pick<AppState, "loaded" | "updateSeeded" | "projectPending" | "servicePending" | "runtimeViews">;
type SaveState = { pending: number; failed: boolean };

const NEVER_EDITING = new Set(["Keyboard shortcuts", "Shortcuts"]);

/** Whether an open dialog holds something the user may be editing. */
export function dialogIsEditing(dialog: Element, ignoreSettings = false): boolean {
  if (dialog.querySelector('[data-mcp-editing="true"]')) return true;
  const titleId = dialog.getAttribute("aria-labelledby");
  const titleElement = titleId ? dialog.ownerDocument.getElementById(titleId) : null;
  if (!titleElement) return true;
  const title = (titleElement.textContent ?? "").trim();
  if (title === "Settings") {
    if (ignoreSettings) return false;
    return (
      dialog.querySelector('input:not([type="checkbox"]):not([type="radio"]):not([type="hidden"]), textarea') !== null
    );
  }
  return !NEVER_EDITING.has(title);
}

export function finishGuard(
  s: GuardState,
  save: SaveState,
  { ignoreSettings = false }: { ignoreSettings?: boolean } = {},
  doc: Document = document,
): Guard {
  const saves = { pendingSave: save.pending > 0, failedSave: save.failed };
  const editing = () =>
    [...doc.querySelectorAll('[role="dialog"], [role="alertdialog"]')].some((d) =>
      dialogIsEditing(d, ignoreSettings),
    ) ||
    Object.keys(s.projectPending).length > 0 ||
    Object.keys(s.servicePending).length > 0 ||
    Object.values(s.runtimeViews).some((v) => v.recovery?.phase === "pending");
  let reason: DeferReason | null = null;
  if (!s.loaded || !s.updateSeeded) reason = "state-unavailable";
  else if (doc.visibilityState !== "visible") reason = "window-hidden";
  else if (editing()) reason = "editing";
  return { reason, ...saves };
}

const counted = (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`;

/** What a restart now would stop, for the update controls. */
export function restartImpactText(s: Pick<AppState, "statuses" | "actionRuns" | "runners">): string {
  const services = Object.values(s.statuses).filter(
    (r) =>
      (r.state === "running" && r.ownership === "spawned") || (r.state === "starting" && r.ownership !== "adopted"),
  ).length;
  const actions = Object.values(s.actionRuns).filter((r) => r.running).length;
  const terminals = Object.keys(s.runners).length;
  const parts = [
    [services, "active service"],
    [actions, "running action"],
    [terminals, "terminal"],
  ] as const;
  const named = parts.filter(([n]) => n > 0).map(([n, noun]) => counted(n, noun));
  if (named.length === 0)
    return "Restarting Harbrine stops any owned work still active across projects. Adopted processes keep running.";
  return `Restarting Harbrine stops owned work: ${named.join(", ")}. Adopted processes keep running.`;
}

const savesBlock = (g: Guard): DeferReason => (g.pendingSave || g.failedSave ? "config-save" : "state-unavailable");

export class UpdateFinishCoordinator {
  deps: CoordinatorDeps | null = null;
  awaiting = false;
  attempt: string | null = null;
  decided = new Set<string>();
  lostVisibility = false;

  configure(deps: CoordinatorDeps): () => void {
    this.deps = deps;
    return () => {
      if (this.deps === deps) this.deps = null;
      this.awaiting = false;
      this.attempt = null;
    };
  }
  begin(): void {
    this.awaiting = true;
    this.attempt = null;
    this.lostVisibility = false;
  }
  failedStart(): void {
    this.awaiting = false;
    this.attempt = null;
  }
  hidden(): void {
    this.lostVisibility = true;
  }

  event(status: UpdateStatus): void {
    if (status.kind === "downloading" && this.awaiting) {
      this.attempt = status.attempt_id ?? null;
      this.awaiting = false;
    }
    const id = status.attempt_id;
    if (status.kind !== "ready" || !id || this.decided.has(id)) return;
    this.decided.add(id);
    void this.complete(id, id === this.attempt && status.manual_only !== true ? "requested" : "defer");
  }

  /** A ready update found by a read, not seen arriving, waits for a click. */
  snapshot(status: UpdateStatus): void {
    const id = status.attempt_id;
    if (status.kind !== "ready" || !id || this.decided.has(id)) return;
    this.decided.add(id);
    void this.complete(id, "defer");
  }

  manual(status: UpdateStatus): void {
    const finishable = status.kind === "ready" || (status.kind === "error" && status.retry === "finish");
    if (finishable && status.attempt_id) void this.complete(status.attempt_id, "manual");
  }

  async complete(attemptId: string, intent: Intent): Promise<void> {
    const deps = this.deps;
    if (!deps) return;
    const hiddenSinceRequest = () => intent === "requested" && this.lostVisibility;
    const first = deps.guard();
    const reason = hiddenSinceRequest() ? "window-hidden" : first.reason;
    // The controls are disabled while something blocks, so a click that
    // still gets here sends nothing.
    if (intent === "manual" && reason) return;
    if (intent === "defer" || reason) {
      try {
        await deps.finish({ attemptId, mode: "defer", reason: reason ?? savesBlock(first) });
      } catch {
        deps.failed();
      }
      return;
    }
    deps.lock(true);
    try {
      await deps.flush(true);
      const again = deps.guard();
      const late = hiddenSinceRequest() ? "window-hidden" : again.reason;
      if (late || again.pendingSave || again.failedSave || this.deps !== deps) {
        await deps.finish({ attemptId, mode: "defer", reason: late ?? savesBlock(again) });
      } else {
        await deps.finish({ attemptId, mode: "manual" });
      }
    } catch {
      // A failed save or finish keeps the update ready until the user acts.
      await deps.finish({ attemptId, mode: "defer", reason: "config-save" }).catch(() => undefined);
      deps.failed();
    } finally {
      deps.lock(false);
    }
  }
}
