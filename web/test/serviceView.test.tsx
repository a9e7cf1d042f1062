import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ServiceView, chunksOf } from "../src/screens/ServiceView";
import { app, actions } from "../src/store";
import { installShortcutListeners } from "../src/shortcuts";
import { project, service, standIn, status } from "./fixtures";

vi.mock("../src/screens/TerminalPane", () => ({ TerminalPane: ({ id }: { id: string }) => <div data-terminal={id} /> }));

function seed(lines: string[]) {
  standIn();
  app.set({
    loaded: true,
    projects: [project("p1", { actions: [{ id: "a1", name: "Import", command: "make import", path: "", icon: "db", confirm: false, group_id: null }] })],
    services: [service("s1")],
    logs: {},
    logQuery: "",
    logCurrentSeq: null,
    logFindOpen: false,
  });
  actions.appendLogs("a1", lines.map((text) => ({ stream: "stdout", text, spans: [], ts: 0 })));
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
    expect((screen.getByRole("button", { name: "Previous" }) as HTMLButtonElement).disabled).toBe(true);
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
    expect(chunksOf(entries).map((c) => [c.key, c.entries.length])).toEqual([[0, 2], [1, 2], [2, 1]]);
  });
});
