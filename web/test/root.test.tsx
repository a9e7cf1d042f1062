import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { frontendEvents, project, service, snapshot, settle, standIn, status, type StandIn } from "./fixtures";

vi.mock("@xterm/xterm", () => import("./xterm"));
vi.mock("@xterm/addon-fit", () => import("./xterm"));
vi.mock("@xterm/addon-search", () => import("./xterm"));
// Each service card draws one framework badge per render, so the badges count the cards' renders.
const badges = vi.hoisted(() => ({ renders: 0 }));
vi.mock("../src/ui/brands", async (original) => {
  const brands = await original<typeof import("../src/ui/brands")>();
  return {
    ...brands,
    FrameworkBadge: (props: Parameters<typeof brands.FrameworkBadge>[0]) => {
      badges.renders++;
      return <brands.FrameworkBadge {...props} />;
    },
  };
});

// Every test gets a fresh page: a new store module and a new root.
async function boot(host: StandIn | null) {
  vi.resetModules();
  const { AppRoot } = await import("../src/screens/AppRoot");
  const { ErrorBoundary } = await import("../src/ErrorBoundary");
  const store = await import("../src/store");
  render(
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>,
  );
  await act(() => settle());
  return { host, store };
}

beforeEach(() => {
  document.documentElement.removeAttribute("data-kbd");
});
afterEach(() => cleanup());

describe("boot", () => {
  it("loads, then says it is ready with no facts at all", async () => {
    const { host } = await boot(standIn());
    expect(screen.getByRole("heading", { name: "p1" })).toBeTruthy();
    expect(frontendEvents(host!)).toContainEqual({ event: "app.ui_ready" });
    expect(frontendEvents(host!).find((e) => e.event === "app.ui_ready")).not.toHaveProperty("facts");
  });

  it("an unreadable configuration shows the error screen and never the title bar", async () => {
    await boot(standIn({ load_config_snapshot: { reject: "config.json: expected value at line 3 column 1" } }));
    expect(screen.getByText("Configuration error")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Could not read your configuration" })).toBeTruthy();
    expect(screen.getByText("config.json: expected value at line 3 column 1")).toBeTruthy();
    expect(screen.getByText("Fix or remove the config file, then relaunch Harbrine.")).toBeTruthy();
    expect(document.querySelector('[data-bar="title bar"]')).toBeNull();
  });

  it("a dead bridge shows the error screen too", async () => {
    await boot(standIn({}, {}));
    cleanup();
    delete (window as { __HARBRINE__?: unknown }).__HARBRINE__;
    await boot(null);
    expect(screen.getByRole("heading", { name: "Could not read your configuration" })).toBeTruthy();
  });

  it("a render failure replaces the window with nothing and reports it once", async () => {
    const host = standIn();
    vi.resetModules();
    const { ErrorBoundary } = await import("../src/ErrorBoundary");
    const Broken = () => {
      throw new Error("boom");
    };
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const quietWindow = (e: ErrorEvent) => e.preventDefault();
    window.addEventListener("error", quietWindow);
    const { container } = render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    await act(() => settle());
    quiet.mockRestore();
    window.removeEventListener("error", quietWindow);
    expect(container.innerHTML).toBe("");
    expect(frontendEvents(host).filter((e) => e.facts?.category === "render")).toEqual([
      { event: "frontend.error", facts: { category: "render", frames: ["app_root"] } },
    ]);
  });

  it("Tab sets the keyboard marker and the next pointer press removes it", async () => {
    await boot(standIn());
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.documentElement.getAttribute("data-kbd")).toBe("true");
    fireEvent.pointerDown(document.body);
    expect(document.documentElement.hasAttribute("data-kbd")).toBe(false);
  });
});

describe("re-renders", () => {
  it("a change the root shows, but no card does, renders none of the overview's cards again", async () => {
    const { store } = await boot(standIn());
    expect(document.querySelectorAll("[data-card]").length).toBe(2);
    const before = badges.renders;
    await act(async () => {
      store.actions.setDisplay({ project_view: "list" });
      await settle();
    });
    expect(store.app.get().display.project_view).toBe("list");
    expect(badges.renders - before).toBe(0);
  });
});

describe("error dialog", () => {
  it("a plain failure shows the message and Close only", async () => {
    const { store } = await boot(standIn());
    act(() => store.actions.setAppError("No editor is set. Settings has a field for one."));
    const dialog = screen.getByRole("dialog", { name: "That did not work" });
    expect(dialog.textContent).toContain("No editor is set. Settings has a field for one.");
    expect(screen.queryByText("Review saved state")).toBeNull();
    fireEvent.click(within(dialog).getAllByRole("button", { name: "Close" }).at(-1)!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a conflict keeps the draft, names it, and Review saved state clears it", async () => {
    const host = standIn({ save_config_snapshot: { reject: "state-changed" } });
    const { store } = await boot(host);
    act(() => store.actions.updateProject("p1", { name: "Renamed draft" }));
    await act(() => settle());
    const dialog = screen.getByRole("dialog", { name: "That did not work" });
    expect(dialog.textContent).toContain("Configuration changed in Harbrine. Your unsaved draft is retained.");
    expect(dialog.textContent).toContain("Retained draft: Renamed draft");
    expect(dialog.textContent).toContain(
      "Open forms keep their entered values. Review them against the saved state before pressing Save again.",
    );
    host.set("load_config_snapshot", snapshot({}, "9"));
    fireEvent.click(screen.getByRole("button", { name: "Review saved state" }));
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store.app.queue.conflict).toBe(false);
  });

  it.each([
    ["save-failed", false],
    ["capacity-exceeded", true],
  ])("a %s save keeps the draft in view; Review saved state is offered: %s", async (code, offered) => {
    const host = standIn({ save_config_snapshot: { reject: code } });
    const { store } = await boot(host);
    act(() => store.actions.updateProject("p1", { name: "Renamed draft" }));
    await act(() => settle());
    const dialog = screen.getByRole("dialog", { name: "That did not work" });
    expect(dialog.textContent).toContain("Configuration could not be saved. Your draft is retained.");
    expect(screen.getByRole("heading", { name: "Renamed draft" })).toBeTruthy();
    const review = within(dialog).queryByRole("button", { name: "Review saved state" });
    expect(review !== null).toBe(offered);
    if (!review) return;
    fireEvent.click(review);
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "p1" })).toBeTruthy();
    expect(store.app.queue.failed).toBe(false);
  });

  it("with no projects in the retained draft it says so", async () => {
    const host = standIn({ save_config_snapshot: { reject: "outcome-unknown" } });
    const { store } = await boot(host);
    act(() => store.actions.deleteProject("p1"));
    await act(() => settle());
    expect(screen.getByRole("dialog").textContent).toContain("Retained draft: No projects");
  });
});

describe("dialogs", () => {
  it("Delete project? counts the services and going ahead returns home", async () => {
    const host = standIn();
    await boot(host);
    fireEvent.click(
      within(document.querySelector("[data-project-header]") as HTMLElement).getByRole("button", { name: "Edit" }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Delete project" }));
    const confirm = screen.getByRole("dialog", { name: "Delete project?" });
    expect(confirm.textContent).toContain('This deletes "p1" and its 2 service(s). Running processes will be stopped.');
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" }).at(-1)!);
    await act(() => settle());
    expect(screen.getByText("No projects yet.")).toBeTruthy();
  });

  it("a modal dialog takes the focus, traps Tab and closes on Escape", async () => {
    await boot(standIn());
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByRole("button", { name: "Keyboard shortcuts" }));
    const dialog = screen.getByRole("dialog", { name: "Keyboard shortcuts" });
    const close = within(dialog).getByRole("button", { name: "Close" });
    expect(document.activeElement).toBe(close);
    const e = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("confirmation by name trims but keeps case, and Enter confirms once the name matches", async () => {
    const { ConfirmDialog } = await import("../src/ui/Dialog");
    const confirmed = vi.fn();
    render(
      <ConfirmDialog
        title="Delete?"
        message="m"
        requireName="payments"
        onConfirm={confirmed}
        onCancel={() => undefined}
      />,
    );
    const input = screen.getByLabelText("Type payments to continue");
    const button = () => screen.getByRole<HTMLButtonElement>("button", { name: "Delete" });
    for (const typed of ["Payments", "payment"]) {
      fireEvent.change(input, { target: { value: typed } });
      expect(button().disabled).toBe(true);
      expect(screen.getByText("The name has to match exactly.")).toBeTruthy();
    }
    fireEvent.keyDown(input, { key: "Enter" });
    expect(confirmed).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "  payments " } });
    expect(button().disabled).toBe(false);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(confirmed).toHaveBeenCalledTimes(1);
  });
});

describe("project header", () => {
  it.each([
    ["no services", { services: [] }, {}, "Start all", true, "NO SERVICES"],
    [
      "its only service starting",
      { services: [service("s1")] },
      { s1: status("s1", { status: "starting", process_status: "running" }) },
      "Stop all",
      false,
      "0/1 RUNNING",
    ],
    ["one of two running", {}, { s1: status("s1") }, "Stop all", false, "1/2 RUNNING"],
    ["nothing running", {}, {}, "Start all", false, "0/2 RUNNING"],
  ])("with %s the control reads its word and the count", async (_name, config, statuses, word, disabled, count) => {
    await boot(standIn({ load_config_snapshot: snapshot(config), get_statuses: statuses }));
    const header = document.querySelector("[data-project-header]") as HTMLElement;
    const control = header.querySelector("[data-project-service-control]") as HTMLButtonElement;
    expect([control.textContent, control.disabled]).toEqual([word, disabled]);
    expect(within(header).getByText(count)).toBeTruthy();
  });

  it("a link the opener refuses is noted in the bar of a service or runner tab, in an action's log, never in a dialog", async () => {
    const links = [{ id: "l1", label: "Docs", url: "https://docs.example" }];
    const host = standIn(
      {
        load_config_snapshot: snapshot({ projects: [{ ...snapshot().config.projects[0], links }] }),
        start_runner: null,
        runner_cwd: "/home/dev",
      },
      { ops: { "opener.open_url": { reject: "not allowed" } } },
    );
    const { store } = await boot(host);
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    const openDocs = async () => {
      fireEvent.click(screen.getByRole("link", { name: /Docs/ }));
      await act(() => settle());
    };
    const barNotice = (bar: string) => document.querySelector(`[data-bar="${bar}"] [role="status"]`)?.textContent;
    try {
      await openDocs();
      expect(warned).toHaveBeenCalledWith("open link:", "not allowed");

      act(() => store.actions.openLogTab("s1"));
      await openDocs();
      expect(barNotice("log pane")).toBe("Could not open https://docs.example");

      act(() => void store.actions.newRunnerTab());
      await openDocs();
      expect(barNotice("runner")).toBe("Could not open https://docs.example");

      act(() => store.actions.openLogTab("a1"));
      await openDocs();
      const state = store.app.store.getState();
      expect(state.logs.s1 ?? []).toEqual([]);
      expect(state.logs.a1.map((l) => [l.stream, l.text])).toEqual([
        ["system", "harbrine: could not open https://docs.example"],
      ]);
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(
        host.opCalls
          .filter((c: { name: string }) => c.name === "opener.open_url")
          .map((c: { args: unknown }) => c.args),
      ).toEqual(Array(4).fill({ url: "https://docs.example" }));
    } finally {
      warned.mockRestore();
    }
  });

  it("only http, https, mailto and tel addresses become links; any other is its label as text", async () => {
    const links = [
      ["Docs", "https://docs.example"],
      ["Run", "javascript:alert(1)"],
      ["Mail", "mailto:dev@example.com"],
      ["Secrets", "file:///etc/passwd"],
      ["Call", "tel:+15550100"],
      ["Local", "http://localhost:3000/"],
    ].map(([label, url], i) => ({ id: `l${i}`, label, url }));
    await boot(standIn({ load_config_snapshot: snapshot({ projects: [project("p1", { links })] }) }));
    const row = document.querySelector("[data-links]") as HTMLElement;
    expect([...row.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
      ["Docs↗", "https://docs.example"],
      ["Mail↗", "mailto:dev@example.com"],
      ["Call↗", "tel:+15550100"],
      ["Local↗", "http://localhost:3000/"],
    ]);
    expect(row.innerHTML).not.toContain("javascript:");
    expect(row.innerHTML).not.toContain("file:");
    expect(within(row).getByText("Run").closest("a")).toBeNull();
    expect(within(row).getByText("Secrets").closest("a")).toBeNull();
  });

  it("links are added in the project editor, checked, and saved at once with the host as their label", async () => {
    const host = standIn();
    const { store } = await boot(host);
    fireEvent.click(
      within(document.querySelector("[data-project-header]") as HTMLElement).getByRole("button", { name: "Edit" }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Add link" }));
    const url = screen.getByLabelText("Link URL");
    for (const [typed, sentence] of [
      ["", "A link needs a URL."],
      ["docs.example.com", "That is not a URL. It needs a scheme — try https:// in front of it."],
      ["ftp://files.example.com", "Only http and https links open from here — this one is ftp."],
    ]) {
      fireEvent.change(url, { target: { value: typed } });
      fireEvent.keyDown(url, { key: "Enter" });
      expect(screen.getByRole("alert").textContent).toBe(sentence);
    }
    fireEvent.change(url, { target: { value: "  https://grafana.internal:3000/d/x " } });
    expect(screen.getByLabelText<HTMLInputElement>("Link label").placeholder).toBe("grafana.internal:3000");
    fireEvent.click(screen.getAllByRole("button", { name: "Add link" })[0]);
    await act(() => settle());
    const saved = store.app.store.getState().projects[0].links;
    expect(saved.map((l) => [l.label, l.url])).toEqual([
      ["grafana.internal:3000", "https://grafana.internal:3000/d/x"],
    ]);
    expect(host.callsOf("save_config_snapshot").length).toBe(1);
    expect(screen.getAllByRole("link", { name: /grafana\.internal:3000/ }).length).toBe(1);
  });
});

describe("settings dialog", () => {
  const openSettings = () => {
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    return screen.getByRole("dialog", { name: "Settings" });
  };

  it("an undetected editor selects Other… with its command; typing saves it and names a bad one", async () => {
    const host = standIn({
      load_config_snapshot: snapshot({ display: { flavour: "dark", text_scale: 1, editor: "nvim" } }),
      installed_editors: [{ command: "code", name: "Visual Studio Code" }],
    });
    const { store } = await boot(host);
    const dialog = openSettings();
    await act(() => settle());
    const select = within(dialog).getByRole<HTMLSelectElement>("combobox");
    expect([...select.options].map((o) => o.textContent)).toEqual(["Visual Studio Code", "Other…"]);
    expect(select.value).toBe(EDITOR_OTHER_VALUE);
    const field = within(dialog).getByLabelText<HTMLInputElement>("Command name");
    expect(field.value).toBe("nvim");
    fireEvent.change(field, { target: { value: "vim;" } });
    expect(within(dialog).getByText('"vim;" is not a command name — one word, no shell characters.')).toBeTruthy();
    expect(store.app.store.getState().display.editor).toBe("vim;");
    fireEvent.change(select, { target: { value: "code" } });
    expect(store.app.store.getState().display.editor).toBe("code");
    expect(within(dialog).queryByLabelText("Command name")).toBeNull();
    fireEvent.change(select, { target: { value: EDITOR_OTHER_VALUE } });
    expect(store.app.store.getState().display.editor).toBe("");
    expect(within(dialog).getByLabelText<HTMLInputElement>("Command name").value).toBe("");
  });

  it("a failed scan leaves No editor set and Other…; the version line reads the app's version", async () => {
    await boot(standIn({ installed_editors: { reject: "no scan" } }));
    const dialog = openSettings();
    expect(within(dialog).getByRole<HTMLSelectElement>("combobox").disabled).toBe(true);
    await act(() => settle());
    const select = within(dialog).getByRole<HTMLSelectElement>("combobox");
    expect([...select.options].map((o) => o.textContent)).toEqual(["No editor set", "Other…"]);
    expect(within(dialog).getByText("Current version · 0.1.8")).toBeTruthy();
  });

  it("the shortcuts come in their sections with Ctrl keys on Linux", async () => {
    await boot(standIn());
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByRole("button", { name: "Keyboard shortcuts" }));
    const dialog = screen.getByRole("dialog", { name: "Keyboard shortcuts" });
    const rows = (name: string) =>
      [...within(dialog).getByRole("region", { name }).querySelectorAll("li")].map((li) => li.textContent);
    expect(rows("Logs")).toEqual([
      "Find in logCtrl+F",
      "Next match↵",
      "Previous match⇧↵",
      "Clear logCtrl+K",
      "Jump to latestCtrl+↓",
    ]);
    expect(rows("Service")).toEqual(["Restart serviceCtrl+R"]);
    expect(rows("Terminal")).toEqual(["Stop the running command⌃C"]);
  });
});
const EDITOR_OTHER_VALUE = "other…";

describe("updates", () => {
  it("an update asked for here finishes after the pending save, with the page locked until the core installs", async () => {
    let release!: () => void;
    const saved = new Promise<void>((r) => (release = r));
    const host = standIn({
      update_state: { kind: "available", version: "0.2.0", revision: 2 },
      save_config_snapshot: async (args: { expectedRevision: string; uiWriteId: string; storeEpoch: string }) => {
        await saved;
        return {
          store_epoch: args.storeEpoch,
          revision: String(BigInt(args.expectedRevision) + 1n),
          ui_write_id: args.uiWriteId,
        };
      },
    });
    const { store } = await boot(host);
    fireEvent.click(screen.getByRole("button", { name: "Update to 0.2.0" }));
    await act(() => settle());
    act(() =>
      host.emit("update-state", {
        kind: "downloading",
        attempt_id: "update-1",
        version: "0.2.0",
        percent: null,
        revision: 3,
      }),
    );
    act(() => store.actions.updateProject("p1", { name: "Draft" }));
    host.set("update_state", { kind: "installing", attempt_id: "update-1", version: "0.2.0", revision: 5 });
    act(() =>
      host.emit("update-state", {
        kind: "ready",
        attempt_id: "update-1",
        version: "0.2.0",
        manual_only: false,
        blocked_by: [],
        revision: 4,
      }),
    );
    await act(() => settle());
    const root = () => document.querySelector("[data-update-finalizing]");
    expect(root()?.hasAttribute("inert")).toBe(true);
    expect(host.callsOf("finish_update")).toEqual([]);
    release();
    await act(() => settle());
    expect(host.callsOf("finish_update")).toEqual([{ attemptId: "update-1", mode: "manual" }]);
    expect(store.app.get().update.kind).toBe("installing");
    expect(root()).not.toBeNull();
  });

  it("a ready update read at start-up is deferred and waits for the click", async () => {
    const host = standIn({
      update_state: {
        kind: "ready",
        attempt_id: "update-3",
        version: "0.2.0",
        manual_only: false,
        blocked_by: [],
        revision: 9,
      },
    });
    await boot(host);
    expect(host.callsOf("finish_update")).toEqual([
      { attemptId: "update-3", mode: "defer", reason: "state-unavailable" },
    ]);
    expect(document.querySelector("[data-update-finalizing]")).toBeNull();
  });
});
