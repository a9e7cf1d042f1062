import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { crashDetail, crashDetailLines, outcomeText, recoveryChoices } from "../src/screens/CrashRecovery";
import { OverviewTab, compactPath } from "../src/screens/Overview";
import { app, actions } from "../src/store";
import { reduceStatus } from "../src/model";
import type { PortHolder, ServiceStatus } from "../src/types";
import { project, service, settle, standIn, status } from "./fixtures";

// The core sends null for a holder's missing fields, and a pgid for containers too.
const holder = (over: Partial<PortHolder> = {}): PortHolder => ({
  kind: "native",
  identity: "4242:1:0",
  pid: 4242,
  pgid: 4242,
  name: "node",
  cwd: null,
  container: null,
  workdir: null,
  ...over,
});
const crashed = (over: Partial<ServiceStatus> = {}) =>
  status("s1", { status: "crashed", process_status: "crashed", exit_code: 1, ...over });
const conflict = (holders: PortHolder[], over = {}) => ({
  port: 3000,
  holders,
  match_kind: "exact",
  default_action: "retry",
  issue_revision: 1,
  config_matches: true,
  ...over,
});

describe("recovery buttons by holder set", () => {
  const docker = holder({ kind: "docker", container: "shop-db", pid: 77, pgid: 9, name: "postgres" });
  it.each([
    ["no conflict", undefined, [false, false, true]],
    ["native holders of one group", [holder(), holder({ pid: 4243 })], [true, true, false]],
    ["native holders of two groups", [holder(), holder({ pid: 5000, pgid: 5000 })], [false, true, false]],
    ["a holder without identity (null)", [holder({ identity: null })], [false, false, true]],
    ["a native holder without a group", [holder({ pgid: null })], [false, true, false]],
    ["a group id of 0", [holder({ pgid: 0 })], [false, true, false]],
    ["a docker container with identity", [docker], [false, true, false]],
    [
      "any docker-infra holder",
      [holder(), holder({ kind: "docker-infra", name: "docker-proxy" })],
      [false, false, true],
    ],
  ] as const)("%s", (_name, holders, [useExisting, stopAndStart, retry]) => {
    const view = crashed(holders ? { conflict: conflict([...holders]) } : {});
    expect(recoveryChoices(view)).toEqual({ useExisting, stopAndStart, retry });
  });

  it("a configuration that changed since the run allows only Retry, from either record", () => {
    expect(recoveryChoices(crashed({ config_matches: false, conflict: conflict([holder()]) })).retry).toBe(true);
    const fromConflict = {
      ...crashed({ conflict: conflict([holder()], { config_matches: false }) }),
    } as Partial<ServiceStatus>;
    delete fromConflict.config_matches;
    expect(recoveryChoices(fromConflict as ServiceStatus).retry).toBe(true);
  });
});

describe("crashDetail", () => {
  const long = `spawn failed:\n\n  ${"x".repeat(300)}\tend`;
  it.each([
    ["a conflict", crashed({ conflict: conflict([holder()]) }), "Port 3000 is already in use"],
    [
      "a docker-infra conflict",
      crashed({ conflict: conflict([holder({ kind: "docker-infra" })]) }),
      "Port 3000 is held by Docker",
    ],
    ["a signal", crashed({ failure: { kind: "signal", message: "" } }), "Process terminated by a signal"],
    ["a terminal failure", crashed({ failure: { kind: "terminal", message: "  pty\n closed " } }), "pty closed"],
    ["an exit", crashed({ failure: { kind: "exit", message: "exited 1" } }), "Service stopped unexpectedly"],
    [
      "a spawn failure without a message",
      crashed({ failure: { kind: "spawn", message: "" } }),
      "Service stopped unexpectedly",
    ],
    ["no runtime view", undefined, "Service stopped unexpectedly"],
  ])("%s", (_name, view, line) => expect(crashDetail(view)).toBe(line));

  it("a long spawn message is one line of 160 characters", () => {
    const line = crashDetail(crashed({ failure: { kind: "spawn", message: long } }));
    expect(line).toHaveLength(160);
    expect(line.startsWith("spawn failed: xxx")).toBe(true);
    expect(line).not.toMatch(/\s{2}|\n/);
  });
});

describe("crash details", () => {
  it("lists failure, exit, configuration, holders and the choices in order", () => {
    const view = crashed({
      config_matches: true,
      failure: { kind: "exit", message: "listen EADDRINUSE :3000" },
      conflict: conflict([
        holder({ cwd: "/srv/shop/api" }),
        holder({ kind: "docker", pid: 88, container: "shop-web", workdir: "/app", identity: "c:1" }),
      ]),
    });
    expect(crashDetailLines(view, 1, "api")).toEqual([
      "listen EADDRINUSE :3000",
      "Exit code: 1",
      "Port 3000 is occupied by:",
      "node · PID 4242 · /srv/shop/api",
      "node · PID 88 · shop-web · /app",
      "Stop the existing process, then start this service.",
      "Stops node (PID 4242), shop-web and starts api.",
    ]);
  });

  it("names the signal, a changed configuration, Docker and a missing identity", () => {
    const view = crashed({
      config_matches: false,
      failure: { kind: "signal", message: "" },
      conflict: conflict([holder({ identity: null }), holder({ kind: "docker-infra", name: "docker-proxy", pid: 9 })]),
    });
    expect(crashDetailLines(view, null, "api")).toEqual([
      "Process terminated by a signal.",
      "Previous run. Configuration changed. Retry with the updated command.",
      "Port 3000 is occupied by:",
      "node · PID 4242",
      "docker-proxy · PID 9",
      "Free this port from Docker manually. Harbrine cannot stop Docker infrastructure.",
      "Target identity is unavailable. Port recovery cannot safely act on it.",
    ]);
  });

  it.each([
    ["conflict-changed", "The port holder changed. Review the updated targets and choose again."],
    ["config-save", "Configuration could not be saved. Retry after saving it."],
    ["pending", "pending"],
    ["error", "error"],
    ["docker is not available", "docker is not available"],
  ])("outcome %s reads %s", (code, text) => expect(outcomeText(code)).toBe(text));
});

it.each([
  ["/srv/code/shop/api", "…/shop/api"],
  ["C:\\code\\shop\\web", "…/shop/web"],
  ["/srv/", "/srv/"],
  ["app", "app"],
  ["", ""],
])("compactPath %s", (path, out) => expect(compactPath(path)).toBe(out));

// The overview on the page's store, with the core scripted.
function seedOverview(
  views: Record<string, ServiceStatus>,
  extra: Partial<ReturnType<typeof app.get>> = {},
  commands = {},
) {
  const host = standIn(commands);
  app.queue.seed({ store_epoch: "e", revision: "1" });
  app.set({
    loaded: true,
    projects: [project("p1")],
    services: [service("s1", "p1", { path: "/srv/code/shop/api" }), service("s2")],
    currentProjectId: "p1",
    runtimeViews: views,
    statuses: Object.fromEntries(Object.entries(views).map(([id, v]) => [id, reduceStatus(v)])),
    ports: {},
    metrics: {},
    logs: {},
    serviceErrors: {},
    servicePending: {},
    crashAcknowledgement: null,
    ...extra,
  });
  render(<OverviewTab projectId="p1" onNewService={() => undefined} onEditService={() => undefined} />);
  return host;
}
const card = (name: string) => screen.getByRole("article", { name });
const buttons = (el: HTMLElement) =>
  within(el)
    .queryAllByRole("button")
    .map((b) => b.getAttribute("aria-label") ?? b.textContent);

afterEach(() => cleanup());

describe("service cards", () => {
  it("orders groups crashed, starting, running, stopped and ends with Add service", () => {
    seedOverview({ s2: crashed({ service_id: "s2" }), s1: status("s1", { status: "running" }) });
    const cards = [...document.querySelectorAll("[data-card]")].map((c) => c.getAttribute("data-state"));
    expect(cards).toEqual(["crashed", "running"]);
    const grids = document.querySelectorAll('[data-grid="cards"]');
    expect(grids[grids.length - 1].lastElementChild?.textContent).toBe("Add service");
  });

  it("a never-started card offers Start, Code, Files and Edit, and shows no state line", () => {
    seedOverview({});
    const c = card("s1");
    expect(buttons(c)).toEqual(["Start", "Code", "Files", "Edit"]);
    expect(c.querySelector("[data-card-head]")?.textContent).toContain("…/shop/api");
    expect(c.textContent).not.toMatch(/Idle|never started/);
  });

  it("a running card: its first port with the count of the others, metrics, and Open only for a web port", () => {
    seedOverview(
      { s1: status("s1"), s2: status("s2", { service_id: "s2" }) },
      {
        ports: {
          s1: [{ port: 5432, host: "127.0.0.1" }],
          s2: [
            { port: 8080, host: "127.0.0.1" },
            { port: 5432, host: "127.0.0.1" },
            { port: 9229, host: "::1" },
          ],
        },
        metrics: { s1: { cpu: 12.6, mem_bytes: 524288000 } },
      },
    );
    const db = card("s1");
    expect(db.textContent).toContain("127.0.0.1:5432");
    expect(db.textContent).toContain("CPU 13%");
    expect(db.textContent).toContain("MEM 500 MB");
    expect(buttons(db)).toEqual(["Stop", "Code", "Files"]);
    const web = card("s2");
    expect(web.textContent).toContain("127.0.0.1:8080 +2");
    expect(buttons(web).slice(0, 4)).toEqual(["Stop", "Open", "Code", "Files"]);
    expect(web.querySelector("[data-ports]")).not.toBeNull();
  });

  it("an active card previews its last six log lines and opens the log tab", () => {
    seedOverview({ s1: status("s1") });
    act(() =>
      actions.appendLogs(
        "s1",
        Array.from({ length: 9 }, (_, i) => ({
          stream: i === 8 ? "stderr" : "stdout",
          text: `line ${i}`,
          spans: [],
          ts: 0,
        })),
      ),
    );
    const rows = [...card("s1").querySelectorAll(".log-line")];
    expect(rows.map((r) => r.textContent)).toEqual(["line 3", "line 4", "line 5", "line 6", "line 7", "line 8"]);
    expect(rows[5].getAttribute("data-lane")).toBe("stderr");
    fireEvent.click(screen.getByRole("button", { name: "Open logs for s1" }));
    expect(app.get().activeTab.p1).toBe("s1");
  });

  it("a crashed card hides toolbar, ports and metrics and shows Retry, View logs, Details and Dismiss", () => {
    seedOverview(
      { s1: crashed() },
      {
        ports: {
          s1: [
            { port: 1, host: "h" },
            { port: 2, host: "h" },
          ],
        },
        metrics: { s1: { cpu: 1, mem_bytes: 1 } },
      },
    );
    const c = card("s1");
    expect(buttons(c)).toEqual(["Retry", "View logs", "Details ⌄", "Dismiss crash"]);
    expect(c.textContent).toContain("Service stopped unexpectedly");
    expect(c.querySelector("[data-ports]")).toBeNull();
    expect(c.textContent).not.toContain("CPU");
  });

  it("Details close again when the conflict's issue revision moves on", () => {
    seedOverview({ s1: crashed({ conflict: conflict([holder()]) }) });
    const disclosure = () => card("s1").querySelector("[data-crash-disclosure]") as HTMLButtonElement;
    const details = () => card("s1").querySelector("[data-crash-details]") as HTMLElement;
    expect(buttons(card("s1")).slice(0, 2)).toEqual(["Use existing", "Stop & start"]);
    fireEvent.click(disclosure());
    expect([disclosure().getAttribute("aria-expanded"), details().hidden]).toEqual(["true", false]);
    expect(disclosure().getAttribute("aria-controls")).toBe(details().id);
    act(() =>
      actions.applyRuntimeView(crashed({ revision: 2, conflict: conflict([holder()], { issue_revision: 2 }) })),
    );
    expect([disclosure().getAttribute("aria-expanded"), details().hidden]).toEqual(["false", true]);
  });

  it("a recovery outcome code wins over the service's own error, and busy disables the choices", () => {
    seedOverview(
      {
        s1: crashed({ recovery: { operation_id: "o", action: "adopt", phase: "pending", error: "conflict-changed" } }),
      },
      { serviceErrors: { s1: { generation: 1, message: "something else" } } },
    );
    const c = card("s1");
    expect(within(c).getByText("Recovery in progress…")).toBeTruthy();
    expect(within(c).getByText("The port holder changed. Review the updated targets and choose again.")).toBeTruthy();
    expect(within(c).getByRole<HTMLButtonElement>("button", { name: "Retry" }).disabled).toBe(true);
    expect(within(c).getByRole<HTMLButtonElement>("button", { name: "View logs" }).disabled).toBe(false);
  });

  it("a stopped card's error of an older run is not shown", () => {
    seedOverview(
      { s1: status("s1", { status: "stopped", generation: 3 }) },
      { serviceErrors: { s1: { generation: 2, message: "port-not-free" } } },
    );
    expect(card("s1").querySelector("[data-service-recovery]")).toBeNull();
  });

  it("a dismissed crash joins the stopped cards, focuses Start and says so", async () => {
    const back = status("s1", { status: "idle", process_status: "idle", revision: 2 });
    const host = seedOverview({ s1: crashed() }, {}, { dismiss_service_crash: back });
    fireEvent.click(screen.getByRole("button", { name: "Dismiss crash" }));
    await act(() => settle());
    expect(host.callsOf("dismiss_service_crash")).toEqual([{ serviceId: "s1", generation: 1, revision: 1 }]);
    const c = card("s1");
    expect(c.getAttribute("data-state")).toBe("stopped");
    expect(document.activeElement?.textContent).toBe("Start");
    expect(c.contains(document.activeElement)).toBe(true);
    expect(within(c).getByRole("status").textContent).toBe("s1 returned to Stopped. Logs kept.");
    expect(app.get().crashAcknowledgement).toBeNull();
  });
});
