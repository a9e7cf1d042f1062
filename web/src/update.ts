// UpdateFinishCoordinator: decides when a downloaded update may finish. This
// first version tracks the attempt the user asked for and which attempts were
// seen, and decides nothing yet: a ready update waits in the core.
import type { UpdateStatus } from "./types";

export type CoordinatorDeps = {
  guard: () => { reason: string | null; pendingSave: boolean; failedSave: boolean };
  flush: (retry: boolean) => Promise<void>;
  finish: (request: { attemptId: string; mode: string; reason?: string }) => Promise<void>;
  lock: (on: boolean) => void;
  failed: () => void;
};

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
  }
  snapshot(_status: UpdateStatus): void {}
  manual(_status: UpdateStatus): void {}
}
