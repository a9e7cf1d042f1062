import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { HomeTerminalLauncher, RunnerView } from "../src/screens/RunnerView";
import { Dialog, HelpTip } from "../src/ui/Dialog";
import { installShortcutListeners } from "../src/shortcuts";
import { app } from "../src/store";
import { project, service, settle, standIn, type StandIn } from "./fixtures";

vi.mock("@xterm/xterm", () => import("./xterm"));
vi.mock("@xterm/addon-fit", () => import("./xterm"));
vi.mock("@xterm/addon-search", () => import("./xterm"));

const entry = (path: string) => ({ name: path.split("/").pop()!, path, hasChildren: false, symlinkTarget: null });
const homeRunners = () => Object.values(app.get().runners).filter((r) => r.owner.at === "home");
const collapse = () => screen.queryByRole("button", { name: "Collapse" });
const escape = (target: Element = document.activeElement ?? document.body) =>
  fireEvent.keyDown(target, { key: "Escape" });

let host: StandIn;
let uninstall: () => void;
beforeEach(() => {
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
  host = standIn({
    start_runner: null,
    runner_cwd: "/home/dev/shop",
    runner_cd: null,
    read_folder: [entry("/home/dev/shop")],
    terminal_read: { generation: 4, start: 0, end: 0, reset: false, data: "", alive: true, pid: 1 },
    terminal_write: null,
    terminal_resize: null,
  });
  app.set({ loaded: true, projects: [project("p1")], services: [service("s1")], runners: {}, openTabs: {} });
  uninstall = installShortcutListeners();
});
afterEach(() => {
  cleanup();
  uninstall();
  vi.restoreAllMocks();
});

// A launcher whose home runner is started and expanded, in a page that can
// open a dialog with a help tip over it.
async function expanded(onNewProject = vi.fn()) {
  const Page = () => {
    const [dialog, setDialog] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setDialog(true)}>
          Open dialog
        </button>
        <HelpTip label="Beside">Next to the launcher</HelpTip>
        <HomeTerminalLauncher onNewProject={onNewProject} />
        {dialog && (
          <Dialog title="Over the launcher" onClose={() => setDialog(false)}>
            <HelpTip label="Field">Help text</HelpTip>
          </Dialog>
        )}
      </>
    );
  };
  render(<Page />);
  const input = screen.getByPlaceholderText("Run a command");
  fireEvent.change(input, { target: { value: "ls" } });
  fireEvent.keyDown(input, { key: "Enter" });
  await act(() => settle());
  return { input, onNewProject };
}

describe("home launcher", () => {
  it("Enter starts the home runner in the chosen folder, expands it and runs the command; blank ones do nothing", async () => {
    render(<HomeTerminalLauncher onNewProject={() => undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "Browse folders" }));
    await act(() => settle());
    fireEvent.click(screen.getByText("shop").closest("button")!);
    await act(() => settle());
    const input = screen.getByPlaceholderText("Run a command");
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(host.callsOf("start_runner")).toEqual([]);

    fireEvent.change(input, { target: { value: "npm test" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => settle());
    const [runner] = homeRunners();
    expect(host.callsOf("start_runner")).toEqual([{ id: runner.id, path: "/home/dev/shop", projectId: null, n: 1 }]);
    expect(host.callsOf("terminal_write")).toEqual([
      { id: runner.id, generation: 4, bytes: [...new TextEncoder().encode("npm test\n")] },
    ]);
    expect((input as HTMLInputElement).value).toBe("");
    expect(document.querySelector(`[data-terminal="${runner.id}"]`)).not.toBeNull();

    // A second command reuses the runner.
    fireEvent.change(input, { target: { value: "ls" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => settle());
    expect(homeRunners()).toHaveLength(1);
    expect(host.callsOf("start_runner")).toHaveLength(1);
  });

  it("expanded, its add button is Create project with the folder's name, and Collapse folds it", async () => {
    const { onNewProject } = await expanded();
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Create project" }));
    expect(onNewProject).toHaveBeenCalledWith({ name: "shop" });
    fireEvent.click(collapse()!);
    expect(collapse()).toBeNull();
  });

  it("Escape goes to the innermost layer: a help tip, a dialog over the launcher and its tip, then the launcher", async () => {
    await expanded();
    fireEvent.focus(screen.getByRole("button", { name: "About Beside" }));
    escape();
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(collapse()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open dialog" }));
    fireEvent.focus(screen.getByRole("button", { name: "About Field" }));
    expect(screen.getByRole("tooltip")).toBeTruthy();
    escape();
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(collapse()).not.toBeNull();
    escape();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(collapse()).not.toBeNull();
    escape();
    expect(collapse()).toBeNull();
  });

  it("Escape in the terminal's find box or the folder panel closes only that; from the terminal it collapses the launcher", async () => {
    await expanded();
    const terminal = document.querySelector(`[data-terminal="${homeRunners()[0].id}"]`)!;
    fireEvent.keyDown(terminal, { key: "f", ctrlKey: true });
    const find = screen.getByLabelText("Find in terminal");
    escape(find);
    expect(screen.queryByLabelText("Find in terminal")).toBeNull();
    expect(collapse()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await act(() => settle());
    escape(document.querySelector("[data-folder-panel] button")!);
    expect(document.querySelector("[data-folder-panel]")).toBeNull();
    expect(collapse()).not.toBeNull();
    const seen = vi.fn();
    terminal.addEventListener("keydown", seen);
    escape(terminal);
    expect(collapse()).toBeNull();
    expect(seen).not.toHaveBeenCalled();
  });
});

describe("runner tab", () => {
  it("Add service gets the folder as a prefill; a folder that cannot be read disables it until it reads again", async () => {
    vi.useFakeTimers();
    try {
      let fail = true;
      host.set("runner_cwd", () => {
        if (fail) throw "no such process";
        return "/home/dev/shop";
      });
      app.set({ runners: { "runner:3": { id: "runner:3", owner: { at: "project", id: "p1" }, n: 1, cwd: "/srv/a" } } });
      const onAdd = vi.fn();
      render(<RunnerView runnerId="runner:3" onAddService={onAdd} />);
      await act(() => vi.advanceTimersByTimeAsync(10));
      const add = screen.getByRole<HTMLButtonElement>("button", { name: "Add service" });
      expect(screen.getByText("no such process")).toBeTruthy();
      expect(add.disabled).toBe(true);
      fail = false;
      await act(() => vi.advanceTimersByTimeAsync(700));
      expect(screen.queryByText("no such process")).toBeNull();
      expect(add.disabled).toBe(false);
      fireEvent.click(add);
      expect(onAdd).toHaveBeenCalledWith({ name: "shop", path: "/home/dev/shop", command: "" });
    } finally {
      vi.useRealTimers();
    }
  });

  it("a runner that is gone shows that it no longer exists", () => {
    render(<RunnerView runnerId="runner:99" onAddService={() => undefined} />);
    expect(screen.getByText("This no longer exists.")).toBeTruthy();
  });
});
