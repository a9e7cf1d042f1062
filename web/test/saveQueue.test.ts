import { describe, expect, it, vi } from "vitest";
import {
  CONFLICT_MESSAGE,
  ConfigSaveQueue,
  FLUSH_CONFLICT_MESSAGE,
  FLUSH_FAILED_MESSAGE,
  SAVE_FAILED_MESSAGE,
  isConflict,
  type Write,
} from "../src/saveQueue";
import type { AppConfig } from "../src/types";

const EPOCH = "0b5e7c1a-52c4-4d5e-9d3a-7a0f3c2d1e00";
const config = (name: string): AppConfig =>
  ({ projects: [{ id: name, name }], services: [], display: {}, last_project_id: null }) as unknown as AppConfig;

// A save function whose replies the test releases one by one.
function scriptedSave() {
  const writes: Write[] = [];
  const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const save = vi.fn(
    (w: Write) =>
      new Promise<{ store_epoch: string; revision: string }>((resolve, reject) => {
        writes.push(structuredClone(w));
        pending.push({ resolve: resolve as (v: unknown) => void, reject });
      }),
  );
  const settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  return {
    save,
    writes,
    async accept(revision: string) {
      await settle();
      pending.shift()!.resolve({ store_epoch: EPOCH, revision });
      await settle();
    },
    async reject(error: unknown) {
      await settle();
      pending.shift()!.reject(error);
      await settle();
    },
    settle,
  };
}

function queueWith(revision = "41") {
  const s = scriptedSave();
  const reports: string[] = [];
  const reloads: boolean[] = [];
  let n = 0;
  const q = new ConfigSaveQueue(
    s.save,
    (m, reload) => {
      reports.push(m);
      reloads.push(reload);
    },
    () => `write-${++n}`,
  );
  q.seed({ store_epoch: EPOCH, revision });
  return { q, s, reports, reloads };
}

describe("writes", () => {
  it("sends one write at a time, each chained to the revision returned for the one before", async () => {
    const { q, s } = queueWith();
    q.enqueue(config("a"));
    q.enqueue(config("b"));
    q.enqueue(config("c"));
    await s.settle();
    expect(s.writes).toHaveLength(1);
    await s.accept("42");
    await s.accept("43");
    await s.accept("44");
    expect(s.writes.map((w) => w.expected_revision)).toEqual(["41", "42", "43"]);
    expect(s.writes.map((w) => w.ui_write_id)).toEqual(["write-1", "write-2", "write-3"]);
    expect(q.pending).toBe(0);
    expect(q.snapshot()?.revision).toBe("44");
    expect(q.draft).toBeNull();
  });

  it("compares revisions beyond 2^53 exactly", async () => {
    const { q, s } = queueWith("18446744073709551614");
    q.enqueue(config("a"));
    await s.accept("18446744073709551615");
    // One below the acknowledged revision is already known; as a double it would look equal.
    expect(q.event({ store_epoch: EPOCH, revision: "18446744073709551614", origin: "native", ui_write_id: null })).toBe(
      false,
    );
    expect(q.event({ store_epoch: EPOCH, revision: "18446744073709551615", origin: "native", ui_write_id: null })).toBe(
      false,
    );
    q.seed({ store_epoch: EPOCH, revision: "18446744073709551614" });
    expect(q.snapshot()?.revision).toBe("18446744073709551615");
  });

  it("ignores an older snapshot of the same store and takes any snapshot of another", () => {
    const { q } = queueWith("41");
    q.seed({ store_epoch: EPOCH, revision: "40" });
    expect(q.snapshot()?.revision).toBe("41");
    q.seed({ store_epoch: "other", revision: "3" });
    expect(q.snapshot()).toEqual({ store_epoch: "other", revision: "3" });
  });
});

describe("config-changed", () => {
  it("its own write, by id while pending, is no reason to reload", async () => {
    const { q, s, reports } = queueWith();
    q.enqueue(config("a"));
    await s.settle();
    expect(q.event({ store_epoch: EPOCH, revision: "42", origin: "ui", ui_write_id: "write-1" })).toBe(false);
    await s.accept("42");
    // After the burst the same change is recognised by revision.
    expect(q.event({ store_epoch: EPOCH, revision: "42", origin: "ui", ui_write_id: "write-1" })).toBe(false);
    expect(reports).toEqual([]);
  });

  it("a foreign change while idle reloads without a conflict", () => {
    const { q, reports } = queueWith();
    expect(q.event({ store_epoch: EPOCH, revision: "42", origin: "mcp", ui_write_id: null })).toBe(true);
    expect(q.conflict).toBe(false);
    expect(reports).toEqual([]);
  });

  it("a change from another store epoch always reloads", () => {
    const { q } = queueWith("41");
    expect(q.event({ store_epoch: "another", revision: "1", origin: "native", ui_write_id: null })).toBe(true);
  });

  it("a foreign change while a write is pending is a conflict: writes behind are skipped, the draft kept", async () => {
    const { q, s, reports } = queueWith();
    q.enqueue(config("a"));
    q.enqueue(config("b"));
    await s.settle();
    expect(q.event({ store_epoch: EPOCH, revision: "42", origin: "native", ui_write_id: null })).toBe(true);
    expect(reports).toEqual([CONFLICT_MESSAGE]);
    await s.accept("43");
    expect(s.writes).toHaveLength(1);
    expect(q.conflict).toBe(true);
    expect(q.draft).toEqual(config("b"));
    // Saving stays blocked until the user has reviewed the saved state.
    q.enqueue(config("c"));
    await s.settle();
    expect(s.writes).toHaveLength(1);
    expect(reports).toEqual([CONFLICT_MESSAGE, CONFLICT_MESSAGE]);
    await expect(q.flush(true)).rejects.toBe(FLUSH_CONFLICT_MESSAGE);
    q.review();
    q.seed({ store_epoch: EPOCH, revision: "43" });
    q.enqueue(config("d"));
    await s.accept("44");
    expect(s.writes.map((w) => w.expected_revision)).toEqual(["41", "43"]);
  });
});

describe("refusals", () => {
  // A conflict sends the view back to the saved state; any other failure keeps
  // the draft in view. Only a conflict or a revision that can rise no further
  // needs the saved state reviewed.
  it.each([
    ["state-changed", true, false],
    ["config-external-change", true, false],
    ["outcome-unknown", true, false],
    ["Error: state-changed while saving", true, false],
    ["save-failed", false, false],
    ["capacity-exceeded", false, true],
    ["Update finalization is in progress.", false, false],
    [{ message: "outcome-unknown" }, true, false],
  ])("%o is a conflict: %s, never savable: %s", async (error, conflict, unsavable) => {
    expect(isConflict(error)).toBe(conflict);
    const { q, s, reports, reloads } = queueWith();
    q.enqueue(config("a"));
    q.enqueue(config("b"));
    await s.reject(error);
    await s.settle();
    expect(s.writes).toHaveLength(1);
    expect(reports).toEqual([conflict ? CONFLICT_MESSAGE : SAVE_FAILED_MESSAGE]);
    expect(reloads).toEqual([conflict]);
    expect(q.failed).toBe(true);
    expect(q.conflict).toBe(conflict);
    expect(q.unsavable).toBe(unsavable);
    expect(q.draft).toEqual(config("b"));
    q.review();
    expect([q.failed, q.conflict, q.unsavable, q.draft]).toEqual([false, false, false, null]);
  });

  it("flush with retry sends the draft once, with the edit skipped behind the failure, when nothing changed since", async () => {
    const { q, s } = queueWith();
    q.enqueue(config("a"));
    q.enqueue(config("b"));
    await s.reject("save-failed");
    expect(s.writes).toHaveLength(1);
    const flushed = q.flush(true);
    await s.reject("save-failed");
    await expect(flushed).rejects.toBe(FLUSH_FAILED_MESSAGE);
    expect(s.writes.map((w) => w.config)).toEqual([config("a"), config("b")]);

    const again = q.flush(true);
    await s.accept("42");
    await expect(again).resolves.toBeUndefined();
    expect(s.writes.map((w) => [w.config, w.expected_revision])).toEqual([
      [config("a"), "41"],
      [config("b"), "41"],
      [config("b"), "41"],
    ]);
    expect([q.failed, q.draft]).toEqual([false, null]);
  });

  it("flush without retry, or after the saved state moved, only reports the failure", async () => {
    const { q, s } = queueWith();
    q.enqueue(config("a"));
    await s.reject("save-failed");
    await expect(q.flush(false)).rejects.toBe(FLUSH_FAILED_MESSAGE);
    q.seed({ store_epoch: EPOCH, revision: "50" });
    await expect(q.flush(true)).rejects.toBe(FLUSH_FAILED_MESSAGE);
    expect(s.writes).toHaveLength(1);
  });

  it("without a snapshot nothing is sent", async () => {
    const s = scriptedSave();
    const reports: string[] = [];
    const q = new ConfigSaveQueue(s.save, (m) => reports.push(m));
    q.enqueue(config("a"));
    await s.settle();
    expect(s.save).not.toHaveBeenCalled();
    expect(reports).toEqual([CONFLICT_MESSAGE]);
  });
});
