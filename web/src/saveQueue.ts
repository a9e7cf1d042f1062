// Saves the whole configuration one write at a time, each based on the store
// epoch and revision it was built from, so the core refuses a write that would
// overwrite a change made elsewhere. A refusal keeps the user's draft: after a
// conflict the view goes back to the saved state; after any other failure it
// keeps showing the draft, which is what a retry will write.
import type { AppConfig, ConfigChanged } from "./types";
import { errorText } from "./bridge";

export const CONFLICT_MESSAGE =
  "Configuration changed in Harbrine. Your unsaved draft is retained. Review the saved state, then reapply your intended change; automatic retry is blocked.";
export const SAVE_FAILED_MESSAGE =
  "Configuration could not be saved. Your draft is retained. Retry after resolving the save error.";
export const FLUSH_CONFLICT_MESSAGE = "Review the configuration conflict before saving.";
export const FLUSH_FAILED_MESSAGE = "Configuration could not be saved.";
export const RELOAD_FAILED_MESSAGE = "Could not reload the saved configuration. Restart Harbrine before saving again.";

const CONFLICT_CODES = ["state-changed", "config-external-change", "outcome-unknown"];
export const isConflict = (error: unknown) => CONFLICT_CODES.some((code) => errorText(error).includes(code));
// A refusal that no retry can get past: the revision can rise no further.
export const isUnsavable = (error: unknown) => errorText(error).includes("capacity-exceeded");

export type QueueSnapshot = { store_epoch: string; revision: string; config?: AppConfig };
export type Write = { config: AppConfig; store_epoch: string; expected_revision: string; ui_write_id: string };
export type SaveFn = (write: Write) => Promise<{ store_epoch: string; revision: string }>;

// Revisions are u64 decimal text: compare them exactly, never as doubles.
export function revisionOf(text: string): bigint {
  return /^\d+$/.test(text) ? BigInt(text) : -1n;
}
const newer = (a: QueueSnapshot, b: QueueSnapshot) =>
  a.store_epoch === b.store_epoch && revisionOf(a.revision) > revisionOf(b.revision);

export class ConfigSaveQueue {
  pending = 0;
  failed = false;
  conflict = false;
  /** The last failure can never be saved: only reviewing the saved state leaves it. */
  unsavable = false;
  draft: AppConfig | null = null;
  current: QueueSnapshot | null = null;
  private tail: Promise<void> = Promise.resolve();
  private previous: string | null = null;
  private acknowledged = new Map<string, string>();
  private ownIds = new Set<string>();
  private foreign = 0;
  private cancelled = 0;
  latest: Write | null = null;

  constructor(
    private save: SaveFn,
    /** Shows a refusal; `reload` asks for the saved state in place of the draft. */
    private report: (message: string, reload: boolean) => void,
    private newId: () => string = () => crypto.randomUUID(),
  ) {}

  seed(snapshot: QueueSnapshot): void {
    if (this.current && newer(this.current, snapshot)) return;
    this.current = snapshot;
  }

  snapshot(): QueueSnapshot | null {
    return this.current;
  }

  /** True when the store must reload. */
  event(change: ConfigChanged): boolean {
    if (change.origin === "ui" && change.ui_write_id !== null && this.ownIds.has(change.ui_write_id)) return false;
    if (
      this.current &&
      change.store_epoch === this.current.store_epoch &&
      revisionOf(change.revision) <= revisionOf(this.current.revision)
    )
      return false;
    this.foreign += 1;
    if (this.pending > 0 || this.failed) this.rejectConflict();
    return true;
  }

  rejectConflict(): void {
    this.cancelled += 1;
    this.failed = true;
    this.conflict = true;
    this.report(CONFLICT_MESSAGE, true);
  }

  enqueue(config: AppConfig): void {
    this.draft = config;
    if (!this.current || this.conflict) {
      this.rejectConflict();
      return;
    }
    const write: Write = {
      config,
      store_epoch: this.current.store_epoch,
      expected_revision: this.current.revision,
      ui_write_id: this.newId(),
    };
    const before = this.previous;
    const foreignAt = this.foreign;
    const cancelledAt = this.cancelled;
    this.previous = write.ui_write_id;
    this.ownIds.add(write.ui_write_id);
    this.pending += 1;
    this.tail = this.tail.then(async () => {
      try {
        if (this.cancelled !== cancelledAt || this.conflict) return;
        const chained = before !== null ? this.acknowledged.get(before) : undefined;
        if (this.foreign === foreignAt && chained !== undefined) write.expected_revision = chained;
        this.latest = write;
        try {
          const reply = await this.save(write);
          this.acknowledged.set(write.ui_write_id, reply.revision);
          if (this.foreign === foreignAt && !this.conflict) {
            this.seed({ store_epoch: reply.store_epoch, revision: reply.revision });
            this.failed = false;
            this.unsavable = false;
          }
        } catch (error) {
          if (isConflict(error)) {
            this.rejectConflict();
          } else {
            this.failed = true;
            this.unsavable = isUnsavable(error);
            this.cancelled += 1;
            this.report(SAVE_FAILED_MESSAGE, false);
            return;
          }
          this.cancelled += 1;
        }
      } finally {
        this.pending -= 1;
        if (this.pending === 0) {
          this.previous = null;
          this.acknowledged.clear();
          this.ownIds.clear();
          if (!this.failed) this.draft = null;
        }
      }
    });
  }

  /** Waits for every queued write; with `retry`, resends the draft once after a failure, if nothing changed since. */
  async flush(retry: boolean): Promise<void> {
    await this.tail;
    const latest = this.latest;
    if (
      this.failed &&
      retry &&
      !this.conflict &&
      latest &&
      this.current &&
      this.current.revision === latest.expected_revision &&
      this.current.store_epoch === latest.store_epoch
    ) {
      // The draft, not the failed write: edits skipped behind it are part of it.
      this.enqueue(this.draft ?? latest.config);
      await this.tail;
    }
    if (this.failed) throw this.conflict ? FLUSH_CONFLICT_MESSAGE : FLUSH_FAILED_MESSAGE;
  }

  review(): void {
    this.conflict = false;
    this.failed = false;
    this.unsavable = false;
    this.draft = null;
    this.latest = null;
    this.previous = null;
  }
}
