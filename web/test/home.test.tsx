import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { HomeView } from "../src/screens/Home";
import { app } from "../src/store";
import { reduceStatus } from "../src/model";
import { project, service, settle, standIn, status } from "./fixtures";

afterEach(() => cleanup());

function seed(view: "tiles" | "list") {
  standIn();
  const services = [
    ...["web", "api", "worker", "cron", "docs"].map((n) => service(`z-${n}`, "zeta", { name: n })),
    ...["b", "a", "d", "c"].map((n) => service(`a-${n}`, "alpha", { name: n })),
    service("m-1", "mid", { name: "one" }),
    service("m-2", "mid", { name: "two" }),
  ];
  const views = { "m-1": status("m-1", { status: "crashed", process_status: "crashed" }), "m-2": status("m-2") };
  app.set({
    loaded: true,
    projects: [project("zeta", { name: "Zeta" }), project("alpha", { name: "alpha" }), project("mid", { name: "Mid" })],
    services,
    runtimeViews: views,
    statuses: Object.fromEntries(Object.entries(views).map(([id, v]) => [id, reduceStatus(v)])),
    metrics: {},
    cpuHistory: {},
    display: { ...app.get().display, project_view: view },
  });
  render(<HomeView onNewProject={() => undefined} onEditProject={() => undefined} />);
}
const tile = (name: string) =>
  screen.getByRole("button", { name: `Open ${name}` }).closest("[data-tile]") as HTMLElement;

describe("home", () => {
  it("tiles keep the store order; five services show three chips and +2, four show all", async () => {
    seed("tiles");
    await act(() => settle(4));
    const names = [...document.querySelectorAll("[data-tile] button[aria-label^='Open ']")].map((b) => b.textContent);
    expect(names).toEqual(["Zeta", "alpha", "Mid"]);
    const chips = (name: string) =>
      [...tile(name).querySelectorAll("[data-chip-row] button")].map((b) => b.textContent);
    expect(chips("Zeta")).toEqual(["api", "cron", "docs"]);
    expect(within(tile("Zeta")).getByLabelText("2 more services").textContent).toBe("+2");
    expect(chips("alpha")).toEqual(["a", "b", "c", "d"]);
    expect(tile("alpha").querySelector("[data-chip-row] [aria-label$='more services']")).toBeNull();
  });

  it("a crashed and a running service: crashed marker, 1/2 and a semibold name; the list sorts by name", async () => {
    seed("tiles");
    const row = tile("Mid").querySelector("[data-state-row]") as HTMLElement;
    expect(row.querySelector("[data-state-marker]")?.getAttribute("data-state-marker")).toBe("crashed");
    expect(row.textContent).toContain("1/2");
    expect(row.textContent).toContain("Crashed");
    expect(screen.getByRole("button", { name: "Open Mid" }).className).toContain("font-semibold");
    cleanup();
    seed("list");
    await act(() => settle(4));
    const rows = [...document.querySelectorAll("[data-project-row]")];
    expect(rows.map((r) => r.querySelector("button")?.textContent)).toEqual(["alpha", "Mid", "Zeta"]);
    expect(rows[1].className).toContain("bg-crashed-wash");
  });

  it("Edit calls the frame's latest callback; a layout switch hides the layout left at once and unmounts it after", async () => {
    seed("tiles");
    const edits: string[] = [];
    const { rerender } = render(
      <HomeView onNewProject={() => undefined} onEditProject={(id) => edits.push(`first ${id}`)} />,
    );
    rerender(<HomeView onNewProject={() => undefined} onEditProject={(id) => edits.push(`latest ${id}`)} />);
    await act(() => settle(4));
    const tiles = screen.getAllByRole("button", { name: "Edit Zeta" });
    act(() => tiles.at(-1)!.click());
    expect(edits).toEqual(["latest zeta"]);
    cleanup();
    seed("tiles");
    const choose = (project_view: "tiles" | "list") =>
      act(() => app.set({ display: { ...app.get().display, project_view } }));
    // The layout left is hidden at once and unmounted over the next frames.
    const hidden = (selector: string) =>
      [...document.querySelectorAll(selector)].every((e) => e.closest("[hidden]") !== null);
    choose("list");
    expect(screen.getByRole("radio", { name: "List" }).getAttribute("aria-checked")).toBe("true");
    expect(document.querySelectorAll("[data-project-row]")).toHaveLength(3);
    expect(hidden("[data-project-row]")).toBe(false);
    expect(hidden("[data-tile]")).toBe(true);
    await waitFor(() => expect(document.querySelector("[data-tile]")).toBeNull());
    choose("tiles");
    expect(document.querySelectorAll("[data-tile]")).toHaveLength(4);
    expect(hidden("[data-tile]")).toBe(false);
    expect(hidden("[data-project-row]")).toBe(true);
    await waitFor(() => expect(document.querySelector("[data-project-row]")).toBeNull());
  });
});
