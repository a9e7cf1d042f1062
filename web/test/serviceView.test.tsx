import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ServiceView, chunksOf } from "../src/screens/ServiceView";
import { app, actions } from "../src/store";
import { installShortcutListeners } from "../src/shortcuts";
import { project, service, standIn, status } from "./fixtures";

vi.mock("../src/screens/TerminalPane", () => ({
  TerminalPane: ({ id }: { id: string }) => <div data-terminal={id} />,
}));

function seed(lines: string[]) {
  standIn();
  app.set({
    loaded: true,
    projects: [
      project("p1", {
        actions: [
          { id: "a1", name: "Import", command: "make import", path: "", icon: "db", confirm: false, group_id: null },
        ],
      }),
    ],
    services: [service("s1")],
    logs: {},
    logQuery: "",
    logCurrentSeq: null,
    logFindOpen: false,
  });
  actions.appendLogs(
    "a1",
    lines.map((text) => ({ stream: "stdout", text, spans: [], ts: 0 })),
  );
}
const count = () => document.getElementById("log-search-count")!.textContent;
const marks = () => [...document.querySelectorAll(".log-line")].map((r) => r.getAttribute("data-match"));

afterEach(() => cleanup());

describe("action log and find", () => {
  it("steps through matches with wrap-around, padded count, and closes from the field", () => {
    seed(["connection error", "ok", "Error twice", "fine", "last ERROR"]);
    const uninstall = installShortcutListeners();
    render(<ServiceView id="a1" onEdit={() => undefined} />);
    expect(screen.queryByRole("search")).toBeNull();
    fireEvent.keyDown(window, { key: "f", ctrlKey: true });
    const input = screen.getByLabelText("Find");
    fireEvent.change(input, { target: { value: "ERROR" } });
    expect(count()).toBe("      1/3");
    expect(marks()).toEqual(["current", null, "match", null, "match"]);
    const next = screen.getByRole("button", { name: "Next" });
    for (let i = 0; i < 3; i++) fireEvent.click(next);
    expect(count()).toBe("      1/3");
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    expect(count()).toBe("      3/3");
    fireEvent.change(input, { target: { value: "nothing" } });
    expect(count()).toBe("      0/0");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Previous" }).disabled).toBe(true);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("search")).toBeNull();
    expect(app.get().logQuery).toBe("");
    uninstall();
  });

  it("an empty log says so under the dimmed prefix; clearing empties the page's copy at once", () => {
    seed(["one"]);
    const uninstall = installShortcutListeners();
    render(<ServiceView id="a1" onEdit={() => undefined} />);
    act(() => void fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
    expect(document.querySelector(".log-body")!.textContent).toBe("harbrine: no output yet");
    uninstall();
  });

  it("a deleted target and an adopted service show their texts", () => {
    seed([]);
    render(<ServiceView id="gone" onEdit={() => undefined} />);
    expect(screen.getByText("This no longer exists.")).toBeTruthy();
    cleanup();
    actions.applyRuntimeView(status("s1", { status: "adopted", process_status: "adopted", revision: 5 }));
    render(<ServiceView id="s1" onEdit={() => undefined} />);
    expect(screen.getByText(/This process was adopted\. Its input and output cannot be attached\./)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
  });

  it("lines are grouped in blocks of a hundred by seq", () => {
    const entries = [98, 99, 100, 101, 250].map((seq) => ({ stream: "stdout", text: "", spans: [], ts: 0, seq }));
    expect(chunksOf(entries).map((c) => [c.key, c.entries.length])).toEqual([
      [0, 2],
      [1, 2],
      [2, 1],
    ]);
  });
});

describe("following the newest line", () => {
  // jsdom has no layout: the body's sizes are set by hand.
  function sized(el: HTMLElement, height: { scroll: number; client: number }) {
    let top = 0;
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => height.scroll });
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => height.client });
    Object.defineProperty(el, "scrollTop", {
      configurable: true,
      get: () => top,
      set: (v: number) => (top = Math.min(v, height.scroll - height.client)),
    });
    return {
      get top() {
        return top;
      },
    };
  }
  const frame = () => act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
  const more = (n: number) =>
    act(() =>
      actions.appendLogs(
        "a1",
        Array.from({ length: n }, (_, i) => ({ stream: "stdout", text: `l${i}`, spans: [], ts: 0 })),
      ),
    );

  it("new lines keep the pane at the bottom; a scroll the user did not make never stops it", async () => {
    seed(["a"]);
    render(<ServiceView id="a1" onEdit={() => undefined} />);
    const body = document.querySelector<HTMLElement>(".log-body")!;
    const h = { scroll: 5000, client: 500 };
    const view = sized(body, h);
    more(10);
    fireEvent.scroll(body);
    await frame();
    expect(view.top).toBe(4500);
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();
  });

  it("the user scrolling up stops it, new lines then leave the view alone, and Jump to latest returns", async () => {
    seed(["a"]);
    render(<ServiceView id="a1" onEdit={() => undefined} />);
    const body = document.querySelector<HTMLElement>(".log-body")!;
    const h = { scroll: 5000, client: 500 };
    const view = sized(body, h);
    fireEvent.wheel(body);
    body.scrollTop = 4000;
    fireEvent.scroll(body);
    expect(screen.getByRole("button", { name: "Jump to latest" })).toBeTruthy();
    h.scroll = 6000;
    more(10);
    await frame();
    expect(view.top).toBe(4000);
    fireEvent.click(screen.getByRole("button", { name: "Jump to latest" }));
    await frame();
    expect(view.top).toBe(5500);
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();
  });
});
