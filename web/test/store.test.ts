import { describe, expect, it, vi } from "vitest";
import { createAppStore, EVENTS } from "../src/store";
import { finishGuard } from "../src/update";
import { CONFLICT_MESSAGE, SAVE_FAILED_MESSAGE } from "../src/saveQueue";
import type { AppConfig } from "../src/types";
import { EPOCH, frontendEvents, project, service, settle, snapshot, standIn, status } from "./fixtures";

async function loaded(commands: Record<string, unknown> = {}) {
  const host = standIn(commands);
  const app = createAppStore();
  const release = app.actions.register(window.__HARBRINE__!);
  await settle();
  return { host, app, release, s: app.get };
}

describe("registration and initial load", () => {
  it("registers the eight listeners in order before the load, and hydrates the updater", async () => {
    const { host, s } = await loaded();
    const names = host.calls.map((c: { name: string }) => c.name);
    expect([...host.listeners.keys()]).toEqual([...EVENTS]);
    expect(names[0]).toBe("load_config_snapshot");
    expect(names).toContain("update_state");
    expect(s().loaded).toBe(true);
    expect(s().updateSeeded).toBe(true);
    expect(s().appVersion).toBe("0.1.8");
  });

  it("reads the display over the defaults, widened scale rounded, unknown keys kept", async () => {
    const { s } = await loaded();
    expect(s().display).toEqual({
      text_scale: 1.15,
      flavour: "dark",
      language: "en",
      project_view: "tiles",
      editor: "",
      check_view: "kept",
    });
    expect(s().currentProjectId).toBe("p1");
  });

  it("a last project that no longer exists opens home", async () => {
    const { s } = await loaded({ load_config_snapshot: snapshot({ last_project_id: "gone" }) });
    expect(s().currentProjectId).toBeNull();
  });

  it("failed secondary reads count as empty; a failed snapshot read is the load's error", async () => {
    const ok = await loaded({ get_statuses: { reject: "boom" }, get_ports: { reject: "boom" } });
    expect(ok.s().loaded).toBe(true);
    expect(ok.s().statuses).toEqual({});
    const bad = await loaded({ load_config_snapshot: { reject: "Configuration owner unavailable." } });
    expect(bad.s().loaded).toBe(false);
    expect(bad.s().initError).toBe("Configuration owner unavailable.");
  });

  it("what events delivered during the load wins over what the load read", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const host = standIn({
      get_statuses: {
        s1: status("s1", { revision: 3, status: "stopped" }),
        s2: status("s2", { revision: 5 }),
        stray: status("stray"),
      },
      get_ports: { s1: [{ port: 1, host: "127.0.0.1" }], stray: [{ port: 9, host: "127.0.0.1" }] },
      get_cpu_history: { p1: [1, 2], gone: [3] },
      runner_sessions: async () => {
        await gate;
        return [
          { id: "runner:7", project_id: null, n: 1, cwd: "/tmp" },
          { id: "runner:8", project_id: "gone", n: 1, cwd: "/tmp" },
        ];
      },
      get_service_logs: (args: { serviceId: string }) =>
        args.serviceId === "s1"
          ? [{ stream: "stdout", text: "fetched", spans: [], ts: 1 }]
          : [{ stream: "stdout", text: "old", spans: [], ts: 1 }],
    });
    const app = createAppStore();
    app.actions.register(window.__HARBRINE__!);
    await settle();
    // Delivered while the load waits for the runner sessions:
    host.emit("service-status", status("s1", { revision: 4, status: "crashed", exit_code: 2 }));
    host.emit("service-status", status("s2", { revision: 2, status: "stopped" }));
    host.emit("service-ports", { ports: { s1: [{ port: 2, host: "::1" }] } });
    host.emit("service-log", { service_id: "s2", lines: [{ stream: "stdout", text: "live", spans: [], ts: 2 }] });
    release();
    await settle();
    const s = app.get();
    expect(s.statuses.s1).toEqual({ state: "crashed", exitCode: 2 });
    expect(s.runtimeViews.s2.revision).toBe(5);
    expect(s.statuses.s2).toEqual({ state: "running", ownership: "spawned" });
    expect(s.ports).toEqual({ s1: [{ port: 2, host: "::1" }] });
    expect(s.statuses.stray).toBeUndefined();
    expect(s.cpuHistory).toEqual({ p1: [1, 2] });
    expect(Object.keys(s.runners)).toEqual(["runner:7"]);
    expect(s.openTabs["home:tabs"]).toEqual(["runner:7"]);
    expect(s.logs.s1.map((l) => l.text)).toEqual(["fetched"]);
    expect(s.logs.s2.map((l) => l.text)).toEqual(["live"]);
    // New runner ids never collide with the ones found.
    expect(app.actions.newRunnerTab()).toBe("runner:8");
  });

  it("the load takes the configuration of a reload that ran meanwhile", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const host = standIn({ get_statuses: async () => (await gate, {}) });
    const app = createAppStore();
    app.actions.register(window.__HARBRINE__!);
    await settle();
    host.set("load_config_snapshot", snapshot({ projects: [project("p2")], services: [], last_project_id: null }, "9"));
    host.emit("config-changed", { store_epoch: EPOCH, revision: "9", origin: "mcp", ui_write_id: null });
    await settle();
    release();
    await settle();
    expect(app.get().projects.map((p) => p.id)).toEqual(["p2"]);
  });
});

describe("event intake", () => {
  it("drops a stale status, and a newer one replaces state, clears an old error, and idles ports and metrics", async () => {
    const { host, s, app } = await loaded();
    host.emit("service-status", status("s1", { revision: 9, generation: 2 }));
    const before = s();
    host.emit("service-status", status("s1", { revision: 7, status: "crashed" }));
    expect(s()).toBe(before);

    app.set({
      serviceErrors: { s1: { generation: 2, message: "kept" } },
      metrics: { s1: { cpu: 1, mem_bytes: 2 }, s2: { cpu: 3, mem_bytes: 4 } },
    });
    host.emit("service-status", status("s1", { revision: 10, generation: 2, status: "stopped" }));
    expect(s().serviceErrors.s1?.message).toBe("kept");
    host.emit("service-status", status("s1", { revision: 11, generation: 3, status: "idle" }));
    expect(s().serviceErrors.s1).toBeUndefined();
    expect(s().ports.s1).toEqual([]);
    expect(s().metrics).toEqual({ s2: { cpu: 3, mem_bytes: 4 } });
    expect(s().statuses.s1).toEqual({ state: "stopped", everStarted: false });
  });

  it("after loading, ignores ids the configuration does not know", async () => {
    const { host, s } = await loaded();
    host.emit("service-ports", { ports: { nope: [{ port: 1, host: "127.0.0.1" }], s1: [] } });
    host.emit("service-status", status("nope"));
    host.emit("service-log", { service_id: "nope", lines: [{ stream: "stdout", text: "x", spans: [], ts: 1 }] });
    host.emit("service-log", { service_id: "a1", lines: [{ stream: "stdout", text: "action", spans: [], ts: 1 }] });
    expect(s().ports).toEqual({ s1: [] });
    expect(s().runtimeViews.nope).toBeUndefined();
    expect(Object.keys(s().logs)).toEqual(["a1"]);
  });

  it("metrics: null removes one sample; absent services keep theirs", async () => {
    const { host, s } = await loaded();
    host.emit("service-metrics", { metrics: { s1: { cpu: 1, mem_bytes: 1 }, s2: { cpu: 2, mem_bytes: 2 } } });
    host.emit("service-metrics", { metrics: { s1: null } });
    expect(s().metrics).toEqual({ s2: { cpu: 2, mem_bytes: 2 } });
  });

  it("a burst of runtime events applies each at once and is announced once; a screen's own change is announced at once", async () => {
    const { host, s, app } = await loaded();
    const heard: [unknown, unknown][] = [];
    app.store.subscribe((now, before) => heard.push([now, before]));
    const start = s();
    for (let revision = 2; revision < 40; revision++)
      host.emit("service-status", status(revision % 2 ? "s1" : "s2", { revision }));
    host.emit("service-metrics", { metrics: { s1: { cpu: 1, mem_bytes: 1 } } });
    host.emit("service-log", { service_id: "s1", lines: [{ stream: "stdout", text: "up", spans: [], ts: 1 }] });
    expect([s().runtimeViews.s1.revision, s().runtimeViews.s2.revision, s().logs.s1.length]).toEqual([39, 38, 1]);
    expect(heard).toHaveLength(0);
    app.set({ appError: "now" });
    expect(heard).toHaveLength(1);
    await settle();
    expect(heard).toHaveLength(2);
    expect(heard[1]).toEqual([s(), start]);
    host.emit("service-ports", { ports: { s1: [] } });
    await settle();
    expect(heard).toHaveLength(3);
  });

  it("a hidden window neither hears the periodic reports nor announces the others, and reads them when shown", async () => {
    const { host, s, app } = await loaded();
    const heard: unknown[] = [];
    app.store.subscribe((now) => heard.push(now));
    app.actions.setPageHidden(true);
    await settle();
    const listening = () =>
      ["service-metrics", "project-cpu-history"].map((e) => (host.listeners as Map<string, Set<unknown>>).get(e)?.size);
    expect(listening()).toEqual([0, 0]);
    host.emit("service-status", status("s1", { revision: 9, status: "stopped" }));
    await settle();
    expect(s().runtimeViews.s1.revision).toBe(9);
    expect(heard).toHaveLength(0);

    host.set("get_metrics", { s1: { cpu: 3, mem_bytes: 4 } });
    host.set("get_cpu_history", { p1: [5, 6] });
    app.actions.setPageHidden(false);
    await settle();
    expect(heard.length).toBeGreaterThan(0);
    expect(heard[0]).toMatchObject({ runtimeViews: { s1: { revision: 9 } } });
    expect([s().metrics, s().cpuHistory]).toEqual([{ s1: { cpu: 3, mem_bytes: 4 } }, { p1: [5, 6] }]);
    expect(listening()).toEqual([1, 1]);
    host.emit("service-metrics", { metrics: { s2: { cpu: 1, mem_bytes: 1 } } });
    expect(s().metrics.s2).toEqual({ cpu: 1, mem_bytes: 1 });
  });

  it("a window hidden and shown again before its listeners came keeps one of each", async () => {
    const { host, app } = await loaded();
    app.actions.setPageHidden(true);
    app.actions.setPageHidden(false);
    app.actions.setPageHidden(true);
    app.actions.setPageHidden(false);
    await settle();
    const listeners = host.listeners as Map<string, Set<unknown>>;
    expect([listeners.get("service-metrics")?.size, listeners.get("project-cpu-history")?.size]).toEqual([1, 1]);
  });

  it("keeps the newest 2,000 lines with a page-wide rising seq", async () => {
    const { host, s } = await loaded();
    const lines = (n: number, from: number) =>
      Array.from({ length: n }, (_, i) => ({ stream: "stdout", text: `l${from + i}`, spans: [], ts: 1 }));
    host.emit("service-log", { service_id: "s2", lines: lines(3, 0) });
    host.emit("service-log", { service_id: "s1", lines: lines(1980, 0) });
    host.emit("service-log", { service_id: "s1", lines: lines(50, 1980) });
    const log = s().logs.s1;
    expect(log).toHaveLength(2000);
    expect(log[0].text).toBe("l30");
    expect(log.at(-1)!.text).toBe("l2029");
    expect(log.every((l, i) => i === 0 || l.seq > log[i - 1].seq)).toBe(true);
    expect(log[0].seq).toBeGreaterThan(s().logs.s2[2].seq);
  });

  it("update statuses are taken only with a higher revision, whichever path they came by", async () => {
    const { host, s, app } = await loaded({ update_state: { kind: "available", version: "0.2.0", revision: 5 } });
    expect(s().update).toEqual({ kind: "available", version: "0.2.0", revision: 5 });
    host.emit("update-state", { kind: "checking", origin: "manual", revision: 4 });
    expect(s().update.revision).toBe(5);
    host.emit("update-state", { kind: "installing", attempt_id: "update-1", version: "0.2.0", revision: 6 });
    expect(s().update.kind).toBe("installing");
    expect(s().updateFinishing).toBe(true);
    host.set("update_state", { kind: "idle", revision: 6 });
    await app.actions.hydrateUpdater();
    expect(s().update.kind).toBe("installing");
  });
});

describe("configuration saves", () => {
  it("an edit saves exactly the four keys, unknown display keys included, and its own echo does not reload", async () => {
    const { host, s, app } = await loaded();
    app.actions.setDisplay({ project_view: "list" });
    await settle();
    const [write] = host.callsOf("save_config_snapshot") as {
      config: AppConfig & { display: Record<string, unknown> };
      uiWriteId: string;
    }[];
    expect(Object.keys(write.config)).toEqual(["projects", "services", "display", "last_project_id"]);
    expect(write.config.display.check_view).toBe("kept");
    expect(write).toMatchObject({ storeEpoch: EPOCH, expectedRevision: "7" });
    const reads = host.callsOf("load_config_snapshot").length;
    host.emit("config-changed", { store_epoch: EPOCH, revision: "8", origin: "ui", ui_write_id: write.uiWriteId });
    await settle();
    expect(host.callsOf("load_config_snapshot").length).toBe(reads);
    expect(s().appError).toBeNull();
  });

  it("a rejected save shows the conflict message and reloads the saved state, keeping the draft", async () => {
    const { host, s, app } = await loaded({ save_config_snapshot: { reject: "state-changed" } });
    host.set("load_config_snapshot", snapshot({ projects: [project("p1", { name: "Saved" })] }, "8"));
    app.actions.updateProject("p1", { name: "Draft" });
    expect(s().projects[0].name).toBe("Draft");
    await settle();
    expect(s().appError).toBe(CONFLICT_MESSAGE);
    expect(s().projects[0].name).toBe("Saved");
    expect(app.queue.draft?.projects[0].name).toBe("Draft");
    expect(frontendEvents(host)).toContainEqual({
      event: "frontend.error",
      facts: { category: "ipc_failure", frames: ["ipc_boundary"] },
    });
  });

  it("a failed save keeps the draft in view; a retrying flush saves it with the edit queued behind, and the next edit keeps it", async () => {
    let failing = true;
    const { host, s, app } = await loaded({
      save_config_snapshot: (args: { expectedRevision: string; uiWriteId: string; storeEpoch: string }) => {
        if (failing) throw "save-failed";
        return {
          store_epoch: args.storeEpoch,
          revision: String(BigInt(args.expectedRevision) + 1n),
          ui_write_id: args.uiWriteId,
        };
      },
    });
    const reads = host.callsOf("load_config_snapshot").length;
    type Written = { config: { projects: { name: string; description: string }[]; display: { project_view: string } } };
    const written = () => host.callsOf("save_config_snapshot") as Written[];
    // An edit, and another queued behind it while the first is on its way.
    app.actions.updateProject("p1", { name: "Renamed" });
    app.actions.updateProject("p1", { description: "queued behind" });
    await settle();
    expect(written()).toHaveLength(1);
    expect(s().appError).toBe(SAVE_FAILED_MESSAGE);
    expect(host.callsOf("load_config_snapshot").length).toBe(reads);
    expect(s().projects[0]).toMatchObject({ name: "Renamed", description: "queued behind" });

    // A start flushes with retry: the draft goes, not the write that failed.
    failing = false;
    await app.actions.startService("s1");
    expect(written().map((w) => [w.config.projects[0].name, w.config.projects[0].description])).toEqual([
      ["Renamed", ""],
      ["Renamed", "queued behind"],
    ]);
    expect(host.callsOf("recover_service")).toHaveLength(1);
    expect(s().projects).toEqual(written()[1].config.projects);
    expect(app.queue.failed).toBe(false);

    // The next unrelated edit writes the saved name, never the old one.
    app.actions.setDisplay({ project_view: "list" });
    await settle();
    expect(written().at(-1)!.config.projects[0].name).toBe("Renamed");
  });

  it("opening a project persists it; reopening the same one saves nothing", async () => {
    const { host, app } = await loaded();
    app.actions.goHome();
    app.actions.goHome();
    await settle();
    expect(
      host
        .callsOf("save_config_snapshot")
        .map((w: { config: { last_project_id: unknown } }) => w.config.last_project_id),
    ).toEqual([null]);
  });
});

describe("operations", () => {
  it("starting a service saves pending edits first, then recovers with retry", async () => {
    const { host, app } = await loaded();
    app.actions.updateProject("p1", { name: "x" });
    await app.actions.startService("s1");
    const names = host.calls.map((c: { name: string }) => c.name);
    expect(names.indexOf("save_config_snapshot")).toBeLessThan(names.indexOf("recover_service"));
    expect(host.callsOf("recover_service")).toEqual([
      { serviceId: "s1", generation: 0, issueRevision: null, action: "retry" },
    ]);
  });

  it("a save that fails before a start reports config-save on the service", async () => {
    const { host, s, app } = await loaded({ save_config_snapshot: { reject: "save-failed" } });
    app.actions.updateProject("p1", { name: "x" });
    await settle();
    await app.actions.startService("s1");
    expect(host.callsOf("recovery_save_failed")).toEqual([{ serviceId: "s1", generation: 0, action: "retry" }]);
    expect(host.callsOf("recover_service")).toEqual([]);
    expect(s().serviceErrors.s1).toEqual({ generation: 0, message: "config-save" });
  });

  it("a stop failure arriving after a restart into a new generation sets no error", async () => {
    let fail!: (e: unknown) => void;
    const { host, s, app } = await loaded({ stop_service: () => new Promise((_, reject) => (fail = reject)) });
    host.emit("service-status", status("s1", { generation: 1, revision: 2 }));
    const stopping = app.actions.stopService("s1");
    await settle();
    host.emit("service-status", status("s1", { generation: 2, revision: 3 }));
    fail("boom");
    await stopping;
    expect(s().serviceErrors.s1).toBeUndefined();
  });

  it("of two quick restarts only the second may set an error", async () => {
    const rejects: ((e: unknown) => void)[] = [];
    const { s, app } = await loaded({ restart_service: () => new Promise((_, reject) => rejects.push(reject)) });
    const first = app.actions.restartService("s1");
    const second = app.actions.restartService("s1");
    await settle();
    // The first saw the second take over before sending, so only one is on its way.
    expect(rejects).toHaveLength(1);
    rejects[0]("second");
    await Promise.all([first, second]);
    expect(s().serviceErrors.s1?.message).toBe("second");
  });

  it("a crash dismissal answered with an idle status of the same generation is acknowledged", async () => {
    const { host, s, app } = await loaded({
      dismiss_service_crash: status("s1", { generation: 4, revision: 9, status: "idle", process_status: "idle" }),
    });
    host.emit("service-status", status("s1", { generation: 4, revision: 8, status: "crashed", exit_code: 1 }));
    await app.actions.dismissServiceCrash("s1");
    expect(host.callsOf("dismiss_service_crash")).toEqual([{ serviceId: "s1", generation: 4, revision: 8 }]);
    expect(s().crashAcknowledgement).toEqual({ serviceId: "s1", generation: 4 });
  });

  it("deleting the project in view goes home, stops its runners and forgets its records", async () => {
    const { host, s, app } = await loaded();
    const runner = app.actions.newRunnerTab({ at: "project", id: "p1" });
    app.actions.deleteProject("p1");
    await settle();
    expect(s().currentProjectId).toBeNull();
    expect(s().runners[runner]).toBeUndefined();
    expect(s().services).toEqual([]);
    expect(host.callsOf("stop_runner")).toEqual([{ id: runner }]);
    expect(host.callsOf("stop_project")).toEqual([{ projectId: "p1", serviceIds: ["s1", "s2"] }]);
  });

  it("deleting a project, or a reload without its services, leaves no runtime record that would hold an update back", async () => {
    const pending = status("s1", {
      recovery: { operation_id: "op", action: "retry", phase: "pending", error: null },
    });
    const guard = (app: ReturnType<typeof createAppStore>) => finishGuard(app.get(), app.queue, {}, document).reason;

    const deleted = await loaded();
    deleted.host.emit("service-status", pending);
    deleted.app.set({ servicePending: { s2: true }, serviceErrors: { s2: { generation: 1, message: "x" } } });
    expect(guard(deleted.app)).toBe("editing");
    deleted.app.actions.deleteProject("p1");
    expect([deleted.s().runtimeViews, deleted.s().servicePending, deleted.s().serviceErrors]).toEqual([{}, {}, {}]);
    expect(guard(deleted.app)).toBeNull();

    const reloaded = await loaded();
    reloaded.host.emit("service-status", pending);
    reloaded.host.emit("service-status", status("s2", { revision: 2 }));
    reloaded.app.set({ servicePending: { s1: true }, serviceErrors: { s1: { generation: 1, message: "x" } } });
    reloaded.host.set("load_config_snapshot", snapshot({ services: [service("s2")] }, "9"));
    reloaded.host.emit("config-changed", { store_epoch: EPOCH, revision: "9", origin: "mcp", ui_write_id: null });
    await settle();
    expect(Object.keys(reloaded.s().runtimeViews)).toEqual(["s2"]);
    expect(reloaded.s().serviceErrors).toEqual({});
    expect(guard(reloaded.app)).toBeNull();
  });

  it("every load of the saved configuration refreshes the framework badges", async () => {
    const { host, s } = await loaded({
      detect_frameworks: (args: { paths: string[] }) =>
        Object.fromEntries(args.paths.map((p) => [p, p.endsWith("added") ? "nextjs" : "rust"])),
    });
    expect(s().frameworks).toEqual({ "/srv/s1": "rust", "/srv/s2": "rust" });
    host.set(
      "load_config_snapshot",
      snapshot({ services: [service("s1"), service("s3", "p1", { path: "/srv/added" })] }, "9"),
    );
    host.emit("config-changed", { store_epoch: EPOCH, revision: "9", origin: "mcp", ui_write_id: null });
    await settle();
    expect(host.callsOf("detect_frameworks").at(-1)).toEqual({ paths: ["/srv/s1", "/srv/added"] });
    expect(s().frameworks).toEqual({ "/srv/s1": "rust", "/srv/added": "nextjs" });
  });

  it("a tab's notice goes after a while, unless a newer one took its place", () => {
    vi.useFakeTimers();
    try {
      const app = createAppStore();
      app.actions.noteInTab("s1", "Could not open a");
      vi.advanceTimersByTime(5000);
      app.actions.noteInTab("s1", "Could not open b");
      vi.advanceTimersByTime(4000);
      expect(app.get().tabNotices).toEqual({ s1: "Could not open b" });
      vi.advanceTimersByTime(5000);
      expect(app.get().tabNotices).toEqual({});
    } finally {
      vi.useRealTimers();
    }
  });

  it("tabs: an action tab opens its project, closing the active tab falls back to overview, runner numbers fill gaps", async () => {
    const { s, app } = await loaded({ load_config_snapshot: snapshot({ last_project_id: null }) });
    app.actions.openLogTab("a1");
    expect(s().currentProjectId).toBe("p1");
    expect(s().activeTab.p1).toBe("a1");
    app.actions.closeTab("a1");
    expect(s().activeTab.p1).toBe("overview");
    const ids = [0, 1, 2].map(() => app.actions.newRunnerTab());
    app.actions.closeTab(ids[1]);
    const again = app.actions.newRunnerTab();
    expect(s().runners[again].n).toBe(2);
  });

  it("running a command in a runner writes it with a line feed once started; blank commands send nothing", async () => {
    const { host, app } = await loaded({
      terminal_read: { generation: 3, start: 0, end: 0, reset: false, data: "", alive: true, pid: 1 },
    });
    const id = app.actions.newRunnerTab();
    await app.actions.runInRunner(id, "   ");
    await app.actions.runInRunner(id, "ls");
    expect(host.callsOf("terminal_write")).toEqual([{ id, generation: 3, bytes: [108, 115, 10] }]);
  });
});
