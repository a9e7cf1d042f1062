import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import {
  FolderPicker,
  flattenFolderTree,
  knownFolders,
  visibleWindow,
  type FolderNode,
} from "../src/screens/FolderPicker";
import { RunnerView } from "../src/screens/RunnerView";
import { app } from "../src/store";
import { project, service, settle, standIn, type StandIn } from "./fixtures";

vi.mock("../src/screens/TerminalPane", () => ({
  TerminalPane: ({ id }: { id: string }) => <div data-terminal={id} />,
}));

const entry = (path: string, hasChildren = true) => ({
  name: path.split("/").pop()!,
  path,
  hasChildren,
  symlinkTarget: null,
});

describe("known folders", () => {
  it.each([
    [
      [
        { name: "api", path: "/srv/app" },
        { name: "worker", path: " /srv/app " },
        { name: "web", path: "/srv/web/" },
      ],
      [
        { path: "/srv/app", name: "app", owners: "api · worker" },
        { path: "/srv/web/", name: "web", owners: "web" },
      ],
    ],
    [
      [
        { name: "x", path: "  " },
        { name: "y", path: "" },
      ],
      [],
    ],
    [
      [
        { name: "win", path: "C:\\work\\site" },
        { name: "root", path: "/" },
      ],
      [
        { path: "C:\\work\\site", name: "site", owners: "win" },
        { path: "/", name: "/", owners: "root" },
      ],
    ],
  ])("%j gives %j", (services, rows) => {
    expect(knownFolders(services)).toEqual(rows);
  });
});

describe("tree rows and the visible window", () => {
  it("lists open folders' rows after their own, one level deeper, and nothing under an unlisted home", () => {
    const nodes: Record<string, FolderNode> = {
      "~": { state: "ready", entries: [entry("/h/a"), entry("/h/b")] },
      "/h/a": { state: "ready", entries: [entry("/h/a/x", false)] },
      "/h/b": { state: "error", kind: "unreadable" },
    };
    const rows = flattenFolderTree(nodes, new Set(["~", "/h/a", "/h/b"]));
    expect(rows.map((r) => [r.entry.path, r.depth, r.open])).toEqual([
      ["/h/a", 0, true],
      ["/h/a/x", 1, false],
      ["/h/b", 0, true],
    ]);
    expect(flattenFolderTree(nodes, new Set(["~"])).map((r) => r.entry.path)).toEqual(["/h/a", "/h/b"]);
    expect(flattenFolderTree({ "~": { state: "loading" } }, new Set(["~"]))).toEqual([]);
  });

  it.each([
    // count, row height, scroll offset, viewport height -> first, end
    [10000, 24, 0, 240, 0, 26],
    [10000, 24, 2400, 240, 92, 118],
    [10000, 24, 2410, 250, 92, 119],
    [10000, 36, 36 * 9990, 360, 9982, 10000],
    [5, 24, 0, 240, 0, 5],
    [10000, 24, 0, 0, 0, 17],
    [0, 24, 0, 240, 0, 0],
  ])("%i rows of %i px scrolled %i in %i px render [%i, %i)", (count, height, top, viewport, first, end) => {
    expect(visibleWindow(count, height, top, viewport)).toEqual({ first, end });
  });
});

// A reply the test releases by hand, for each call of one command.
function deferredCommand(host: StandIn, name: string) {
  const pending: { args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  host.set(name, (args: unknown) => new Promise((resolve, reject) => pending.push({ args, resolve, reject })));
  return pending;
}

describe("folder picker", () => {
  let host: StandIn;
  const onPick = vi.fn();
  const onClose = vi.fn();
  beforeEach(() => {
    onPick.mockReset();
    onClose.mockReset();
    app.set({ display: { ...app.get().display, text_scale: 1 } });
    host = standIn({
      read_folder: (args: { path: string }) => {
        if (args.path === "~")
          return [entry("/home/dev/api"), entry("/home/dev/locked"), entry("/home/dev/empty", false)];
        if (args.path === "/home/dev/api") return [entry("/home/dev/api/src", false)];
        throw { kind: "unreadable", message: "permission denied", path: args.path };
      },
    });
  });
  afterEach(() => cleanup());

  const mount = (
    services = [
      { name: "api", path: "/srv/app" },
      { name: "worker", path: "/srv/app" },
    ],
  ) => render(<FolderPicker cwd="/home/dev/api" services={services} onPick={onPick} onClose={onClose} />);
  const row = (name: string) => screen.getByText(name, { selector: "span" }).closest("button")!;
  const listed = () => host.callsOf("read_folder").map((a: { path: string }) => a.path);

  it("lists home on open, each folder once, marks unreadable ones and picks what is pressed", async () => {
    mount();
    await act(() => settle());
    expect(listed()).toEqual(["~"]);
    expect(screen.getByText("From a service")).toBeTruthy();
    expect(row("app").textContent).toBe("appapi · worker");
    expect(row("api").getAttribute("aria-pressed")).toBe("true");
    expect(row("empty").hasAttribute("aria-expanded")).toBe(false);

    act(() => row("api").focus());
    fireEvent.keyDown(row("api"), { key: "ArrowRight" });
    expect(row("api").hasAttribute("data-row-loading")).toBe(true);
    await act(() => settle());
    expect(row("api").getAttribute("aria-expanded")).toBe("true");
    expect(row("src").style.paddingLeft).toBe("calc(var(--pad-1) + 1 * var(--pad-4))");
    fireEvent.keyDown(row("api"), { key: "ArrowLeft" });
    expect(screen.queryByText("src")).toBeNull();
    fireEvent.click(row("api").querySelector("[data-disclose]")!);
    await act(() => settle());
    expect(screen.getByText("src")).toBeTruthy();

    fireEvent.click(row("locked").querySelector("[data-disclose]")!);
    await act(() => settle());
    expect(row("locked").textContent).toContain("Can't read this folder");
    expect(row("locked").querySelector("[data-disclose] svg")).toBeNull();
    expect(row("locked").hasAttribute("aria-expanded")).toBe(false);
    expect(listed()).toEqual(["~", "/home/dev/api", "/home/dev/locked"]);

    fireEvent.click(row("src"));
    expect(onPick).toHaveBeenCalledWith("/home/dev/api/src");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("has no service section without service folders, and an unreadable home lists nothing", async () => {
    host.set("read_folder", { reject: { kind: "not-found", message: "gone", path: "~" } });
    mount([{ name: "x", path: " " }]);
    await act(() => settle());
    expect(screen.queryByText("From a service")).toBeNull();
    expect(document.querySelector('[data-folder-list="main"]')!.children.length).toBe(0);
  });

  it("shows only the latest query's matches, and No folders match only once its walk ended", async () => {
    const searches = deferredCommand(host, "search_folders");
    mount();
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Search folders" }));
    const field = screen.getByLabelText("Find");
    expect(document.activeElement).toBe(field);
    for (const text of ["s", "sr", "src"]) fireEvent.change(field, { target: { value: text } });
    await act(() => settle());
    expect(searches.map((s) => s.args)).toEqual(["s", "sr", "src"].map((query) => ({ root: "~", query })));
    expect(screen.getByText("Searching…")).toBeTruthy();
    expect(field.getAttribute("aria-busy")).toBe("true");

    const match = (name: string) => ({ name, parent: "/home/dev/api", path: `/home/dev/api/${name}` });
    await act(async () => {
      searches[2].resolve({ matches: [match("src")], cancelled: false, capped: false });
      searches[0].resolve({ matches: [match("s1"), match("s2")], cancelled: false, capped: false });
      searches[1].resolve({ matches: [], cancelled: true, capped: false });
      await settle();
    });
    expect(screen.getByText("Matches")).toBeTruthy();
    expect(document.querySelectorAll('[data-folder-list="main"] button').length).toBe(1);
    expect(document.querySelector("mark")!.textContent).toBe("src");

    // Nothing found: the header counts while the walk runs, the sentence waits for its end.
    fireEvent.change(field, { target: { value: "zzz" } });
    await act(() => settle());
    expect(screen.queryByText("No folders match")).toBeNull();
    expect(screen.getByText("Searching…")).toBeTruthy();
    await act(async () => {
      searches[3].resolve({ matches: [], cancelled: false, capped: false });
      await settle();
    });
    expect(screen.getByText("No folders match")).toBeTruthy();
    expect(screen.getByText("0")).toBeTruthy();

    // A failed latest search shows no matches; clearing the field asks nothing.
    fireEvent.change(field, { target: { value: "src" } });
    await act(async () => {
      await settle();
      searches[4].reject("the folder read did not finish: cancelled");
      await settle();
    });
    expect(screen.getByText("No folders match")).toBeTruthy();
    fireEvent.change(field, { target: { value: "  " } });
    await act(() => settle());
    expect(searches.length).toBe(5);
    expect(screen.queryByText("No folders match")).toBeNull();
  });

  it("arrows move from the field to the first match, then down to the last; Escape leaves search, then closes", async () => {
    mount();
    await act(() => settle());
    host.set("search_folders", {
      matches: ["a", "b", "c"].map((n) => ({ name: n, parent: "/p", path: `/p/${n}` })),
      cancelled: false,
      capped: false,
    });
    fireEvent.click(screen.getByRole("button", { name: "Search folders" }));
    const field = screen.getByLabelText("Find");
    fireEvent.change(field, { target: { value: "x" } });
    await act(() => settle());
    const focusedPath = () => (document.activeElement as HTMLElement).textContent;
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(focusedPath()).toBe("a/p");
    for (let i = 0; i < 4; i++) fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(focusedPath()).toBe("c/p");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(focusedPath()).toBe("b/p");

    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByLabelText("Find")).toBeNull();
    expect(screen.getByText("Browse")).toBeTruthy();
    expect(screen.getByText("api")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByRole("button", { name: "Search folders" }), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("the system dialog starts at the folder in use and picks what it answers", async () => {
    host.setOp("dialog.open", "/home/dev/chosen");
    mount();
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Open the system dialog" }));
    await act(() => settle());
    const opened = (host.opCalls as { name: string; args: unknown }[]).find((c) => c.name === "dialog.open");
    expect(opened!.args).toEqual({
      directory: true,
      multiple: false,
      defaultPath: "/home/dev/api",
    });
    expect(onPick).toHaveBeenCalledWith("/home/dev/chosen");
  });
});

describe("a runner's folder panel", () => {
  afterEach(() => cleanup());

  it("offers its project's service folders, moves the shell to the pick and gives the focus back to Browse", async () => {
    const host = standIn(
      { runner_cwd: "/home/dev", runner_cd: null, read_folder: [entry("/home/dev/code")] },
      { terminals: { "runner:0": { generation: 2 } } },
    );
    app.set({
      loaded: true,
      projects: [project("p1"), project("p2")],
      services: [service("api", "p1"), service("other", "p2")],
      runners: { "runner:0": { id: "runner:0", owner: { at: "project", id: "p1" }, n: 1, cwd: "/home/dev" } },
    });
    render(<RunnerView runnerId="runner:0" onAddService={() => undefined} />);
    await act(() => settle());
    const browse = screen.getByRole("button", { name: "Browse" });
    fireEvent.click(browse);
    expect(browse.getAttribute("aria-expanded")).toBe("true");
    await act(() => settle());
    expect([...document.querySelectorAll('[data-folder-list="known"] button')].map((b) => b.textContent)).toEqual([
      "apiapi",
    ]);
    fireEvent.click(screen.getByText("code").closest("button")!);
    await act(() => settle());
    expect(host.callsOf("runner_cd")).toEqual([{ id: "runner:0", generation: 2, path: "/home/dev/code" }]);
    expect(document.querySelector("[data-folder-panel]")).toBeNull();
    expect(document.activeElement).toBe(browse);
  });
});
