import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { TitleBar, namePlacement, onDragRegionPress } from "../src/screens/TitleBar";
import { app } from "../src/store";
import { reduceStatus } from "../src/model";
import { Dialog } from "../src/ui/Dialog";
import { useState } from "react";
import { project, service, settle, standIn, status } from "./fixtures";

afterEach(() => cleanup());

describe("name placement", () => {
  // leftEnd 200, right cluster 300 wide, padding 12, gap 8, advance 7.8 (13 px text).
  const m = { leftEnd: 200, rightWidth: 300, padR: 12, gap: 8, advance: 7.8 };
  it.each([
    // W, expected mode, left, width
    [1280, "centred", 640 - 304, 608],
    // 2 x min(440 - 208, 880 - 12 - 300 - 8 - 440) - 32 = 208: 26.7 characters.
    [880, "centred", 440 - 104, 208],
    // 2 x min(370 - 208, 740 - 320 - 370) - 32 = 68: under 16 characters, so left.
    [740, "left", 180 + 8, 430 - 8 - 188],
    [400, "left", 188, 0],
  ] as const)("a bar %s px wide puts the name %s", (W, mode, left, width) => {
    const got = namePlacement(m, W, 180, W === 400 ? 150 : W - 12 - 298);
    expect(got.mode).toBe(mode);
    expect(got.left).toBeCloseTo(left, 5);
    expect(got.width).toBeCloseTo(width, 5);
  });

  it("exactly the floor of characters still centres", () => {
    // Width 16 x 8 = 128 when the smaller side is (128 + 32) / 2 = 80.
    const at = namePlacement({ leftEnd: 0, rightWidth: 0, padR: 0, gap: 8, advance: 8 }, 2 * (80 + 8), 0, 0);
    expect([at.mode, at.width]).toEqual(["centred", 128]);
    expect(
      namePlacement({ leftEnd: 0, rightWidth: 0, padR: 0, gap: 8, advance: 8 }, 2 * (80 + 8) - 1, 0, 170).mode,
    ).toBe("left");
  });
});

function seed(crashedIds: string[], currentProjectId: string | null) {
  const host = standIn();
  const views = Object.fromEntries(
    crashedIds.map((id) => [id, status(id, { status: "crashed", process_status: "crashed", exit_code: 2 })]),
  );
  app.set({
    loaded: true,
    projects: [project("p1", { name: "Shop" }), project("p2", { name: "Docs" })],
    services: [service("a"), service("b"), service("c"), service("d", "p2"), service("e", "gone")],
    runtimeViews: views,
    statuses: Object.fromEntries(Object.entries(views).map(([id, v]) => [id, reduceStatus(v)])),
    currentProjectId,
    openTabs: {},
    activeTab: {},
    servicePending: {},
  });
  return host;
}

function Bar({ projectId }: { projectId: string | null }) {
  const [dialog, setDialog] = useState<string | null>(null);
  const p = app.get().projects.find((x) => x.id === projectId) ?? null;
  return (
    <>
      <TitleBar
        project={p}
        onSettings={() => setDialog("Settings")}
        onMcp={() => setDialog("MCP")}
        onNewProject={() => setDialog("Create project")}
        onShortcuts={() => setDialog("Keyboard shortcuts")}
      />
      {dialog && (
        <Dialog title={dialog} onClose={() => setDialog(null)}>
          {null}
        </Dialog>
      )}
    </>
  );
}

describe("crashed menu", () => {
  it.each([
    ["home", null, ["a", "d", "e"], "Restart all crashed", ["Shop·a", "Docs·d", "gone·e"]],
    ["a project with two", "p1", ["a", "b", "d"], "Restart both", ["a", "b"]],
    ["a project with three", "p1", ["a", "b", "c"], "Restart all", ["a", "b", "c"]],
  ] as const)("on %s", async (_name, current, crashed, last, entries) => {
    const host = seed([...crashed], current);
    render(<Bar projectId={current} />);
    const pill = screen.getByRole("button", { name: `${entries.length} Crashed` });
    fireEvent.click(pill);
    const menu = screen.getByRole("group", { name: "Crashed services" });
    const items = within(menu).getAllByRole("button");
    expect(items.map((b) => b.querySelector("[data-popover-label]")?.textContent ?? b.textContent)).toEqual([
      ...entries,
      last,
    ]);
    expect(items[0].textContent).toContain("exit 2");
    fireEvent.click(items.at(-1)!);
    await act(() => settle());
    expect(screen.queryByRole("group", { name: "Crashed services" })).toBeNull();
    expect(host.callsOf("recover_service").map((c: { serviceId: string }) => c.serviceId)).toEqual(
      current === null ? [...crashed] : crashed.filter((id) => id !== "d"),
    );
  });
});

describe("options and the window", () => {
  it("an Options entry closes the menu first, so the dialog hands focus back to Options", () => {
    seed([], "p1");
    render(<Bar projectId="p1" />);
    const options = screen.getByRole("button", { name: "Options" });
    options.focus();
    fireEvent.click(options);
    fireEvent.click(within(screen.getByRole("group", { name: "Options" })).getByRole("button", { name: "MCP" }));
    expect(screen.queryByRole("group", { name: "Options" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "MCP" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Options" }));
  });

  it("Quit Harbrine, with its key beside it, closes the menu and asks the application to quit", async () => {
    const host = seed([], null);
    render(<Bar projectId={null} />);
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    const menu = screen.getByRole("group", { name: "Options" });
    const quit = within(menu).getByRole("button", { name: /Quit Harbrine/ });
    expect(quit.textContent).toBe("Quit HarbrineCtrl+Q");
    fireEvent.click(quit);
    await act(() => settle());
    expect(screen.queryByRole("group", { name: "Options" })).toBeNull();
    expect(host.opCalls.map((c: { name: string }) => c.name)).toContain("app.quit");
  });

  it("a press on the bar drags, a double click toggles maximised, a control does neither", async () => {
    const host = seed([], "p1");
    render(<Bar projectId="p1" />);
    const bar = document.querySelector('[data-bar="title bar"]') as HTMLElement;
    fireEvent.mouseDown(bar, { button: 0, detail: 1 });
    fireEvent.mouseDown(bar, { button: 0, detail: 2 });
    fireEvent.mouseDown(screen.getByRole("heading", { name: "Shop" }), { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Options" }), { button: 0, detail: 2 });
    fireEvent.mouseDown(bar, { button: 2, detail: 1 });
    await act(() => settle());
    const ops = host.opCalls
      .map((c: { name: string }) => c.name)
      .filter((n: string) => n !== "window.is_maximized" && n !== "window.is_fullscreen");
    expect(ops).toEqual(["window.start_dragging", "window.toggle_maximize", "window.start_dragging"]);
  });

  it("outside the application's window a press asks nothing", () => {
    delete (window as { __HARBRINE__?: unknown }).__HARBRINE__;
    expect(() => onDragRegionPress({ button: 0, detail: 2, target: document.body })).not.toThrow();
  });

  it("Maximize reads the state on mount and after each resize", async () => {
    const host = seed([], "p1");
    host.setOp("window.is_maximized", true);
    render(<Bar projectId="p1" />);
    await act(() => settle());
    expect(screen.getByRole("button", { name: "Restore" }).getAttribute("data-recovers")).toBe("Maximize");
    host.setOp("window.is_maximized", false);
    act(() => host.emit("window-resized", {}));
    await act(() => settle());
    expect(screen.getByRole("button", { name: "Maximize" }).getAttribute("data-recovers")).toBe("Restore");
  });
});
