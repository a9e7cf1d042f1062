import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { finishGuard, restartImpactText, UpdateFinishCoordinator, type FinishRequest, type Guard } from "../src/update";
import { updateLabels, UpdateSlot } from "../src/screens/UpdateSlot";
import { SettingsDialog } from "../src/screens/Settings";
import { app, initialState } from "../src/store";
import { Dialog, ConfirmDialog } from "../src/ui/Dialog";
import type { UpdateStatus } from "../src/types";
import { settle, standIn, status } from "./fixtures";

const IMPACT_NONE =
  "Restarting Harbrine stops any owned work still active across projects. Adopted processes keep running.";

function setHidden(hidden: boolean) {
  if (hidden) Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  else delete (document as { visibilityState?: unknown }).visibilityState;
}

afterEach(() => {
  cleanup();
  setHidden(false);
  app.coordinator.deps = null;
  app.coordinator.decided.clear();
});

const ready = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({
  revision: 4,
  kind: "ready",
  attempt_id: "update-1",
  version: "0.2.0",
  manual_only: false,
  blocked_by: [],
  ...over,
});

describe("updateLabels", () => {
  it.each<[Partial<UpdateStatus> & { kind: UpdateStatus["kind"] }, string, string, string | null]>([
    [{ kind: "idle" }, "Check for updates", "Check for updates", "check"],
    [{ kind: "up-to-date" }, "Up to date", "Check for updates", "check"],
    [{ kind: "checking", origin: "manual" }, "Checking for updates…", "", null],
    [{ kind: "available", version: "0.2.0" }, "Update available · 0.2.0", "Update", "download"],
    [{ kind: "downloading", attempt_id: "update-1", version: "0.2.0", percent: null }, "Downloading update…", "", null],
    [
      { kind: "downloading", attempt_id: "update-1", version: "0.2.0", percent: 0 },
      "Downloading update… · 0%",
      "",
      null,
    ],
    [{ kind: "verifying", attempt_id: "update-1", version: "0.2.0" }, "Verifying update…", "", null],
    [{ kind: "installing", attempt_id: "update-1", version: "0.2.0" }, "Installing update…", "", null],
    [{ kind: "restarting", attempt_id: "update-1", version: "0.2.0" }, "Restarting Harbrine…", "", null],
    [ready(), "Ready to update · 0.2.0", "Restart to update", "finish"],
    [
      ready({ blocked_by: ["editing", "config-save"] }),
      "Changes must be saved before restarting. Restart to update retries saving.",
      "Restart to update",
      "finish",
    ],
    [
      { kind: "error", stage: "check", retry: "check", version: null, attempt_id: null },
      "Couldn’t check for updates.",
      "Retry check",
      "check",
    ],
    [
      { kind: "error", stage: "download", retry: "download" },
      "Couldn’t download the update.",
      "Retry update",
      "download",
    ],
    [
      { kind: "error", stage: "verify", retry: "download" },
      "Couldn’t verify the update. Download it again.",
      "Retry update",
      "download",
    ],
    [{ kind: "error", stage: "install", retry: "finish" }, "Couldn’t install the update.", "Retry finish", "finish"],
    [{ kind: "error", stage: "restart", retry: "finish" }, "Couldn’t restart Harbrine.", "Retry finish", "finish"],
    [
      { kind: "error", stage: "config-save", retry: "finish" },
      "Couldn’t save changes. Retry saving before restarting.",
      "Retry finish",
      "finish",
    ],
  ])("%o reads %j", (u, status, label, action) => {
    expect(updateLabels({ revision: 1, ...u })).toEqual({ status, label, action });
  });
});

describe("restartImpactText", () => {
  it("counts owned active services, running actions and terminals, not adopted ones", () => {
    const s = {
      statuses: {
        a: { state: "running", ownership: "spawned" },
        b: { state: "starting" },
        c: { state: "running", ownership: "adopted" },
        d: { state: "starting", ownership: "adopted" },
        e: { state: "crashed", exitCode: 1 },
      },
      actionRuns: { x: { action_id: "x", running: true }, y: { action_id: "y", running: false } },
      runners: { r1: {}, r2: {}, r3: {} },
    } as unknown as Parameters<typeof restartImpactText>[0];
    expect(restartImpactText(s)).toBe(
      "Restarting Harbrine stops owned work: 2 active services, 1 running action, 3 terminals. Adopted processes keep running.",
    );
    expect(restartImpactText({ ...s, statuses: { a: s.statuses.a }, actionRuns: {} })).toBe(
      "Restarting Harbrine stops owned work: 1 active service, 3 terminals. Adopted processes keep running.",
    );
    expect(restartImpactText({ statuses: { c: s.statuses.c }, actionRuns: {}, runners: {} })).toBe(IMPACT_NONE);
  });
});

describe("finishGuard", () => {
  const loaded = { ...initialState(), loaded: true, updateSeeded: true };
  const queue = { pending: 0, failed: false };
  const contents: Record<string, () => ReactNode> = {
    nothing: () => null,
    "a text field": () => <input aria-label="Name" />,
    "a text area": () => <textarea aria-label="Notes" />,
    "only choices": () => (
      <>
        <input type="checkbox" aria-label="a" />
        <input type="radio" aria-label="b" />
        <select aria-label="c" />
      </>
    ),
    "an editing panel": () => <div data-mcp-editing="true" />,
    "an idle panel": () => <div data-mcp-editing="false" />,
  };
  it.each<[string, string, string | null, string | null]>([
    // title, content, reason, reason when asked to ignore Settings
    ["Settings", "only choices", null, null],
    ["Settings", "a text field", "editing", null],
    ["Settings", "a text area", "editing", null],
    ["Settings", "an editing panel", "editing", "editing"],
    ["Keyboard shortcuts", "a text field", null, null],
    ["Shortcuts", "nothing", null, null],
    ["Keyboard shortcuts", "an editing panel", "editing", "editing"],
    ["MCP", "an idle panel", "editing", "editing"],
    ["Edit project", "nothing", "editing", "editing"],
  ])("a %s dialog holding %s: %s", (title, content, reason, ignoring) => {
    render(
      <Dialog title={title} onClose={() => undefined}>
        {contents[content]()}
      </Dialog>,
    );
    expect(finishGuard(loaded, queue).reason).toBe(reason);
    expect(finishGuard(loaded, queue, { ignoreSettings: true }).reason).toBe(ignoring);
  });

  it("a confirmation, or a dialog without a title, counts as editing", () => {
    const { unmount } = render(
      <ConfirmDialog title="Delete service?" message="x" onConfirm={() => undefined} onCancel={() => undefined} />,
    );
    expect(finishGuard(loaded, queue).reason).toBe("editing");
    unmount();
    render(<div role="alertdialog" />);
    expect(finishGuard(loaded, queue, { ignoreSettings: true }).reason).toBe("editing");
  });

  it("an unloaded store comes first, then the hidden window, then pending work; saves are reported beside", () => {
    const recovering = status("s1", {
      recovery: { operation_id: "o", action: "retry", phase: "pending", error: null },
    });
    const cases: [Partial<typeof loaded>, boolean, string | null][] = [
      [{ loaded: false }, true, "state-unavailable"],
      [{ updateSeeded: false }, false, "state-unavailable"],
      [{ servicePending: { s1: true } }, true, "window-hidden"],
      [{ servicePending: { s1: true } }, false, "editing"],
      [{ projectPending: { p1: true } }, false, "editing"],
      [{ runtimeViews: { s1: recovering } }, false, "editing"],
      [
        { runtimeViews: { s1: { ...recovering, recovery: { ...recovering.recovery!, phase: "failed" } } } },
        false,
        null,
      ],
    ];
    for (const [over, hidden, reason] of cases) {
      setHidden(hidden);
      expect(finishGuard({ ...loaded, ...over }, queue).reason).toBe(reason);
    }
    setHidden(false);
    expect(finishGuard(loaded, { pending: 2, failed: true })).toEqual({
      reason: null,
      pendingSave: true,
      failedSave: true,
    });
  });
});

// A coordinator whose guard, flush and finish the test controls.
function rig(guard: Partial<Guard> = {}) {
  const c = new UpdateFinishCoordinator();
  const log: string[] = [];
  const sent: FinishRequest[] = [];
  const state = {
    guard: { reason: null, pendingSave: false, failedSave: false, ...guard },
    flushFails: false,
    finishFails: false,
  };
  let onFlush = () => {};
  const deps = {
    guard: () => state.guard,
    flush: async (retry: boolean) => {
      log.push(`flush ${retry}`);
      onFlush();
      if (state.flushFails) throw "save failed";
    },
    finish: async (request: FinishRequest) => {
      log.push(`finish ${request.mode}`);
      sent.push(request);
      if (state.finishFails) throw "refused";
    },
    lock: (on: boolean) => log.push(`lock ${on}`),
    failed: () => log.push("failed"),
  };
  const release = c.configure(deps);
  const requested = () => {
    c.begin();
    c.event({ revision: 2, kind: "downloading", attempt_id: "update-1", version: "0.2.0", percent: null });
  };
  return { c, log, sent, state, release, requested, duringFlush: (f: () => void) => (onFlush = f) };
}

describe("UpdateFinishCoordinator", () => {
  it("an update the user asked for finishes after a retried flush, locked while it does", async () => {
    const r = rig();
    r.requested();
    r.c.event(ready());
    await settle();
    expect(r.log).toEqual(["lock true", "flush true", "finish manual", "lock false"]);
    expect(r.sent).toEqual([{ attemptId: "update-1", mode: "manual" }]);
    // A second "ready" of the same attempt is not decided again.
    r.c.event(ready({ revision: 5 }));
    await settle();
    expect(r.sent).toHaveLength(1);
  });

  it.each<[string, (r: ReturnType<typeof rig>) => void, UpdateStatus, FinishRequest["mode"], string | undefined]>([
    ["hidden after the click", (r) => r.c.hidden(), ready(), "defer", "window-hidden"],
    ["an editing guard", (r) => (r.state.guard.reason = "editing"), ready(), "defer", "editing"],
    [
      "manual only",
      () => undefined,
      ready({ manual_only: true, blocked_by: ["window-hidden"] }),
      "defer",
      "state-unavailable",
    ],
    ["another attempt", () => undefined, ready({ attempt_id: "update-0" }), "defer", "state-unavailable"],
    [
      "another attempt with a save pending",
      (r) => (r.state.guard.pendingSave = true),
      ready({ attempt_id: "update-0" }),
      "defer",
      "config-save",
    ],
  ])("the requested attempt with %s is deferred without a flush", async (_name, arrange, status, mode, reason) => {
    const r = rig();
    r.requested();
    arrange(r);
    r.c.event(status);
    await settle();
    expect(r.sent).toEqual([{ attemptId: status.attempt_id, mode, reason }]);
    expect(r.log).not.toContain("flush true");
  });

  it.each<[string, (r: ReturnType<typeof rig>) => void, string]>([
    ["a dialog opening", (r) => (r.state.guard.reason = "editing"), "editing"],
    ["a save failing again", (r) => (r.state.guard.failedSave = true), "config-save"],
    ["the root going away", (r) => r.release(), "state-unavailable"],
    ["the window hiding", (r) => r.c.hidden(), "window-hidden"],
  ])("%s during the flush defers", async (_name, during, reason) => {
    const r = rig();
    r.requested();
    r.duringFlush(() => during(r));
    r.c.event(ready());
    await settle();
    expect(r.sent).toEqual([{ attemptId: "update-1", mode: "defer", reason }]);
    expect(r.log.at(-1)).toBe("lock false");
  });

  it("a failed flush or finish defers with config-save and reports the failure", async () => {
    for (const fail of ["flushFails", "finishFails"] as const) {
      const r = rig();
      r.state[fail] = true;
      r.requested();
      r.c.event(ready());
      await settle();
      expect(r.sent.at(-1)).toEqual({ attemptId: "update-1", mode: "defer", reason: "config-save" });
      expect(r.log.slice(-2)).toEqual(["failed", "lock false"]);
    }
  });

  it("a ready update found by a read is deferred, and only a click finishes it", async () => {
    const r = rig();
    r.c.snapshot(ready());
    await settle();
    expect(r.sent).toEqual([{ attemptId: "update-1", mode: "defer", reason: "state-unavailable" }]);
    // Its arrival as an event afterwards decides nothing.
    r.c.event(ready({ revision: 6 }));
    r.state.guard.reason = "editing";
    r.c.manual(ready());
    await settle();
    expect(r.sent).toHaveLength(1);
    r.state.guard.reason = null;
    r.c.manual({
      revision: 7,
      kind: "error",
      stage: "install",
      retry: "finish",
      attempt_id: "update-1",
      version: "0.2.0",
    });
    await settle();
    expect(r.sent.at(-1)).toEqual({ attemptId: "update-1", mode: "manual" });
    // Nothing to finish without an attempt, or outside ready and a finish retry.
    r.c.manual({ revision: 8, kind: "error", stage: "restart", retry: "finish", attempt_id: null });
    r.c.manual({ revision: 8, kind: "error", stage: "verify", retry: "download", attempt_id: "update-1" });
    await settle();
    expect(r.sent).toHaveLength(2);
  });

  it("a failed defer reports the failure; without dependencies nothing is sent", async () => {
    const r = rig({ reason: "editing" });
    r.state.finishFails = true;
    r.c.snapshot(ready());
    await settle();
    expect(r.log).toEqual(["finish defer", "failed"]);
    r.release();
    r.c.snapshot(ready({ attempt_id: "update-2" }));
    await settle();
    expect(r.sent).toHaveLength(1);
  });
});

function seed(update: UpdateStatus, over: Partial<ReturnType<typeof initialState>> = {}) {
  const host = standIn();
  // Clears an install request an earlier test left in flight.
  app.set({ updateSeeded: false });
  app.actions.applyUpdateState({ revision: 0, kind: "idle" });
  app.set({ ...initialState(), loaded: true, updateSeeded: true, appVersion: "0.1.8", update, ...over });
  return host;
}
const details = () => document.querySelector(".update-details")!;

describe("UpdateSlot", () => {
  it.each<[string, UpdateStatus]>([
    ["idle", { revision: 1, kind: "idle" }],
    ["checking", { revision: 1, kind: "checking", origin: "startup" }],
    ["up to date", { revision: 1, kind: "up-to-date" }],
    ["a failed check", { revision: 1, kind: "error", stage: "check", retry: "check", version: null, attempt_id: null }],
  ])("is hidden while %s", (_name, update) => {
    seed(update);
    render(<UpdateSlot />);
    expect(document.querySelector("[data-updater-slot]")).toBeNull();
  });

  it("an available update is one square; pressing it twice sends one install request", async () => {
    const host = seed(
      { revision: 2, kind: "available", version: "0.2.0" },
      { runners: { r: { id: "r", owner: { at: "home" }, n: 1, cwd: "/" } } },
    );
    render(<UpdateSlot />);
    const square = screen.getByRole("button", { name: "Update to 0.2.0" });
    expect(square.getAttribute("title")).toBe("Update to 0.2.0");
    expect(square.matches('.update-square[data-kind="update"][data-update-square]')).toBe(true);
    expect(details().textContent).toBe(
      "Update to 0.2.0Downloads, saves changes, and restarts Harbrine. Restarting Harbrine stops owned work: 1 terminal. Adopted processes keep running.",
    );
    expect(square.getAttribute("aria-describedby")).toBe(details().id);
    fireEvent.click(square);
    fireEvent.click(square);
    await act(() => settle());
    expect(host.callsOf("install_update")).toHaveLength(1);
  });

  it("a download shows a spinning ring until it knows the percent, then fills it", () => {
    seed({ revision: 3, kind: "downloading", attempt_id: "update-1", version: "0.2.0", percent: null });
    render(<UpdateSlot />);
    const bar = screen.getByRole("progressbar", { name: "Downloading update…" });
    expect(bar.hasAttribute("aria-valuenow")).toBe(false);
    expect(bar.querySelector("svg")!.classList.contains("update-indeterminate")).toBe(true);
    expect(details().textContent).toBe("Downloading update…");
    expect(screen.queryByText("0%")).toBeNull();
    act(() =>
      app.set({ update: { revision: 4, kind: "downloading", attempt_id: "update-1", version: "0.2.0", percent: 42 } }),
    );
    expect(bar.getAttribute("aria-valuenow")).toBe("42");
    expect(bar.querySelector("circle")!.getAttribute("stroke-dasharray")).toBe("42 58");
    expect(bar.querySelector("svg")!.classList.contains("update-indeterminate")).toBe(false);
    expect(screen.getByText("42%").getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByRole("status").textContent).toBe("Downloading update…");
  });

  it("a ready update that must save first says so, and its button finishes manually", async () => {
    seed(ready({ blocked_by: ["config-save"], manual_only: true }));
    const sent: FinishRequest[] = [];
    app.coordinator.configure({
      guard: () => finishGuard(app.get(), app.queue),
      flush: async () => undefined,
      finish: async (request) => void sent.push(request),
      lock: () => undefined,
      failed: () => undefined,
    });
    render(<UpdateSlot />);
    const button = screen.getByRole("button", { name: "Restart to update" });
    expect(button.hasAttribute("data-update-word")).toBe(true);
    expect(details().firstElementChild!.textContent).toBe(
      "Changes must be saved before restarting. Restart to update retries saving.",
    );
    expect(details().textContent).toContain(IMPACT_NONE);
    fireEvent.click(button);
    await act(() => settle());
    expect(sent).toEqual([{ attemptId: "update-1", mode: "manual" }]);
  });

  it("while something is edited the finish button is disabled and says why, following the dialogs", async () => {
    seed(ready(), { servicePending: { s1: true } });
    const { rerender } = render(<UpdateSlot />);
    const button = () => screen.getByRole<HTMLButtonElement>("button", { name: "Restart to update" });
    expect(button().disabled).toBe(true);
    expect(details().lastElementChild!.textContent).toBe("Finish editing before restarting.");
    act(() => app.set({ servicePending: {} }));
    expect(button().disabled).toBe(false);
    rerender(
      <>
        <UpdateSlot />
        <Dialog title="Settings" onClose={() => undefined}>
          <input aria-label="Command name" />
        </Dialog>
      </>,
    );
    // The slot notices dialogs through a mutation observer, a microtask later.
    await act(() => settle(1));
    expect(button().disabled).toBe(true);
    rerender(<UpdateSlot />);
    await act(() => settle(1));
    expect(button().disabled).toBe(false);
    expect(details().textContent).not.toContain("Finish editing");
  });

  it("a failed verification offers the download again", () => {
    seed({ revision: 5, kind: "error", stage: "verify", retry: "download", version: "0.2.0", attempt_id: "update-1" });
    render(<UpdateSlot />);
    const button = screen.getByRole("button", { name: "Retry update" });
    expect(button.querySelector("path")!.getAttribute("d")).toBe("M8 2.5v8");
    expect(screen.getByRole("status").textContent).toBe("Couldn’t verify the update. Download it again.");
  });
});

describe("Settings' Updates section", () => {
  const editors = async () => [{ command: "code", name: "Visual Studio Code" }];
  const section = () => screen.getByRole("region", { name: "Updates" });

  it("Check asks for a check; a failed one says so and shows Retry check", async () => {
    const host = seed({ revision: 1, kind: "idle" });
    host.set("check_for_update", { reject: "An update is already pending." });
    host.set("update_state", {
      revision: 2,
      kind: "error",
      stage: "check",
      retry: "check",
      version: null,
      attempt_id: null,
    });
    render(<SettingsDialog onClose={() => undefined} scanEditors={editors} />);
    await act(() => settle());
    expect(section().querySelector('[role="status"]')).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Check" }));
    await act(() => settle());
    expect(host.callsOf("check_for_update")).toHaveLength(1);
    expect(section().textContent).toContain("Couldn’t complete the request. Try again.");
    expect(screen.getByRole("button", { name: "Retry check" })).toBeTruthy();
    expect(section().querySelector('[role="status"]')!.textContent).toBe("Couldn’t check for updates.");
  });

  it("an available update downloads from here and says what a restart stops", async () => {
    const host = seed({ revision: 2, kind: "available", version: "0.2.0" });
    render(<SettingsDialog onClose={() => undefined} scanEditors={editors} />);
    await act(() => settle());
    expect(section().textContent).toContain("Update available · 0.2.0");
    expect(section().textContent).toContain(IMPACT_NONE);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await act(() => settle());
    expect(host.callsOf("install_update")).toHaveLength(1);
  });

  it("Restart to update ignores the dialog itself, but not its Command name field", async () => {
    seed(ready(), { display: { ...initialState().display, editor: "code" } });
    render(<SettingsDialog onClose={() => undefined} scanEditors={editors} />);
    await act(() => settle());
    const button = () => screen.getByRole<HTMLButtonElement>("button", { name: "Restart to update" });
    expect(button().disabled).toBe(false);
    expect(section().textContent).not.toContain("Finish editing before restarting.");
    fireEvent.change(document.getElementById("settings-editor")!, { target: { value: "other…" } });
    expect(button().disabled).toBe(true);
    expect(section().textContent).toContain("Finish editing before restarting.");
  });
});
