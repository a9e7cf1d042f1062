import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { ActionEditorDialog, sortActionGroups } from "../src/screens/Actions";
import { OverviewTab } from "../src/screens/Overview";
import { app } from "../src/store";
import type { ActionGroup, ProjectAction } from "../src/types";
import { project, settle, standIn } from "./fixtures";

const action = (id: string, over: Partial<ProjectAction> = {}): ProjectAction => ({
  id,
  name: id,
  command: `make ${id}`,
  path: "",
  icon: "",
  confirm: false,
  group_id: null,
  ...over,
});

function seed(actions: ProjectAction[], groups: ActionGroup[] = [], extra: Record<string, unknown> = {}) {
  const host = standIn({ run_action: null });
  app.queue.seed({ store_epoch: "e", revision: "1" });
  app.set({
    loaded: true,
    projects: [project("p1", { actions, action_groups: groups, ...extra })],
    services: [],
    currentProjectId: "p1",
    actionRuns: {},
    openTabs: {},
    activeTab: {},
  });
  render(<OverviewTab projectId="p1" onNewService={() => undefined} onEditService={() => undefined} />);
  return host;
}
const p1 = () => app.get().projects[0];
const groupNames = () => [...document.querySelectorAll("[data-action-group]")].map((g) => g.getAttribute("aria-label"));

// jsdom has no layout: the element under the pointer is whatever the test says.
let under: Element[] = [];
beforeEach(() => {
  under = [];
  (document as { elementsFromPoint?: unknown }).elementsFromPoint = () => under;
});
afterEach(() => cleanup());

const press = (el: Element, x = 10, y = 10) => fireEvent.pointerDown(el, { button: 0, clientX: x, clientY: y });
const moveTo = (x: number, y: number) => fireEvent.pointerMove(window, { clientX: x, clientY: y });
const release = (el: Element, x: number, y: number) => {
  fireEvent.pointerUp(window, { clientX: x, clientY: y });
  fireEvent.click(el);
};

it("groups sort the default first, then by name with numbers in order and case ignored", () => {
  const groups = [
    { id: "d", name: "Deploy" },
    { id: "b10", name: "build 10" },
    { id: "default", name: "Actions" },
    { id: "b2", name: "Build 2" },
  ];
  expect(sortActionGroups(groups).map((g) => g.name)).toEqual(["Actions", "Build 2", "build 10", "Deploy"]);
});

describe("actions panel", () => {
  it("a project without actions shows one dashed Add action for the default group", () => {
    seed([]);
    const add = screen.getByRole("button", { name: "Add action" });
    expect(add.getAttribute("data-dashed")).toBe("make-one");
    fireEvent.click(add);
    expect(screen.getByRole("dialog", { name: "Add action" })).toBeTruthy();
  });

  it("open groups come first; a running action's chip is disabled, and clickable to edit while arranging", () => {
    const host = seed(
      [action("seed", { icon: "globe" }), action("deploy", { group_id: "g2", icon: "nope" })],
      [{ id: "g2", name: "Ship" }],
      { collapsed: ["group:default"] },
    );
    expect(groupNames()).toEqual(["Ship", "Actions"]);
    expect(document.querySelector('[data-action-group="default"]')?.hasAttribute("data-shut")).toBe(true);
    act(() => app.set({ actionRuns: { deploy: { action_id: "deploy", running: true } } }));
    const chip = () => document.querySelector('[data-action-chip="deploy"]') as HTMLButtonElement;
    expect(chip().disabled).toBe(true);
    expect(chip().title).toBe("$ make deploy");
    fireEvent.click(screen.getByRole("button", { name: "Arrange Ship" }));
    expect(chip().disabled).toBe(false);
    expect(chip().getAttribute("data-dashed")).toBe("arranging-chip");
    fireEvent.click(chip());
    expect(screen.getByRole("dialog", { name: "Edit action" })).toBeTruthy();
    // An icon name the page does not know shows as "term", and "None" pressed.
    expect(screen.getByRole("button", { name: "None" }).getAttribute("aria-pressed")).toBe("true");
    expect(host.callsOf("run_action")).toEqual([]);
  });

  it("a release within 4 px is a press: the editor opens and nothing moves", () => {
    seed(
      [action("seed")],
      [
        { id: "g2", name: "Ship" },
        { id: "default", name: "Actions" },
      ],
    );
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    const chip = document.querySelector('[data-action-chip="seed"]')!;
    press(chip, 10, 10);
    moveTo(12, 12.5);
    expect(document.querySelector("[data-drop-new]")).toBeNull();
    under = [document.querySelector('[data-action-group="g2"]')!];
    release(chip, 12, 12.5);
    expect(screen.getByRole("dialog", { name: "Edit action" })).toBeTruthy();
    expect(p1().actions[0].group_id).toBeNull();
  });

  it("a drag moves an action onto another group, never onto its own, and leaves no copy behind", () => {
    seed(
      [action("seed"), action("lint")],
      [
        { id: "g2", name: "Ship" },
        { id: "default", name: "Actions" },
      ],
    );
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    const chip = document.querySelector('[data-action-chip="seed"]')!;
    press(chip);
    moveTo(10, 14);
    expect(document.querySelector("[data-drop-new]")?.textContent).toBe("Drop here to make a group");
    expect(document.querySelector("[data-drag-ghost]")).not.toBeNull();
    under = [document.querySelector('[data-action-chip="lint"]')!];
    release(chip, 10, 14);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(p1().actions.map((a) => a.group_id)).toEqual([null, null]);
    const again = document.querySelector('[data-action-chip="seed"]')!;
    press(again);
    moveTo(30, 10);
    under = [document.querySelector('[data-action-group="g2"]')!];
    release(again, 30, 10);
    expect(p1().actions.map((a) => a.group_id)).toEqual(["g2", null]);
    expect(document.querySelector("[data-drag-ghost]")).toBeNull();
    expect(document.querySelector("[data-drop-new]")).toBeNull();
  });

  it("dropping on the new-group target makes Action {n} and opens its name; Escape there keeps arranging", () => {
    seed(
      [action("seed"), action("lint")],
      [
        { id: "default", name: "Actions" },
        { id: "g2", name: "Ship" },
      ],
    );
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    const chip = document.querySelector('[data-action-chip="seed"]')!;
    press(chip);
    moveTo(50, 50);
    under = [document.querySelector("[data-drop-new]")!];
    release(chip, 50, 50);
    const made = p1().action_groups.find((g) => g.name === "Action 3")!;
    expect(made).toBeTruthy();
    expect(p1().actions[0].group_id).toBe(made.id);
    const field = screen.getByLabelText<HTMLInputElement>("Group name");
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "Release" } });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(p1().action_groups.find((g) => g.id === made.id)?.name).toBe("Action 3");
    expect(document.querySelector(`[data-action-group="${made.id}"]`)?.hasAttribute("data-arranging")).toBe(true);
    // Renaming again, Enter keeps the trimmed text; an empty one keeps the name.
    fireEvent.click(screen.getByRole("button", { name: "Action 3" }));
    const second = screen.getByLabelText("Group name");
    fireEvent.change(second, { target: { value: "  Release  " } });
    fireEvent.keyDown(second, { key: "Enter" });
    expect(p1().action_groups.find((g) => g.id === made.id)?.name).toBe("Release");
    fireEvent.click(screen.getByRole("button", { name: "Release" }));
    const third = screen.getByLabelText("Group name");
    fireEvent.change(third, { target: { value: "   " } });
    fireEvent.blur(third);
    expect(p1().action_groups.find((g) => g.id === made.id)?.name).toBe("Release");
  });

  it("stopping arranging prunes empty groups; Escape outside a field or menu stops it too", () => {
    seed(
      [action("seed", { group_id: "g2" })],
      [
        { id: "default", name: "Actions" },
        { id: "g2", name: "Ship" },
        { id: "g3", name: "Empty" },
      ],
      { collapsed: ["group:g3"] },
    );
    fireEvent.click(screen.getByRole("button", { name: "Arrange Ship" }));
    fireEvent.click(screen.getByRole("button", { name: "Move seed to a group" }));
    const menu = screen.getByRole("group", { name: "Move seed to a group" });
    expect(
      within(menu)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Actions", "Empty", "New group"]);
    // Escape inside the open menu closes the menu, not arranging.
    fireEvent.keyDown(within(menu).getAllByRole("button")[0], { key: "Escape" });
    expect(document.querySelector('[data-action-group="g2"]')?.hasAttribute("data-arranging")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Move seed to a group" }));
    fireEvent.click(
      within(screen.getByRole("group", { name: "Move seed to a group" })).getByRole("button", { name: "Actions" }),
    );
    expect(p1().actions[0].group_id).toBe("default");
    expect(p1().action_groups.map((g) => g.id)).toEqual(["default", "g2", "g3"]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(p1().action_groups.map((g) => g.id)).toEqual(["default"]);
    expect(p1().collapsed).toEqual([]);
    expect(document.querySelector("[data-arranging]")).toBeNull();
  });

  it("collapsing the arranged group stops arranging and prunes", () => {
    seed(
      [action("seed")],
      [
        { id: "default", name: "Actions" },
        { id: "g2", name: "Ship" },
      ],
    );
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    fireEvent.click(screen.getByRole("button", { name: "Collapse Actions" }));
    expect(p1().collapsed).toEqual(["group:default"]);
    expect(p1().action_groups.map((g) => g.id)).toEqual(["default"]);
    expect(document.querySelector("[data-arranging]")).toBeNull();
  });
});

describe("running and deleting", () => {
  it("a confirmed action runs only once its name is typed exactly (blanks aside)", async () => {
    const host = seed([action("Reset db", { confirm: true, command: "./reset.sh --yes", path: "/srv/shop" })]);
    fireEvent.click(document.querySelector('[data-action-chip="Reset db"]')!);
    const dialog = screen.getByRole("dialog", { name: "Run this action?" });
    expect(dialog.textContent).toContain(
      'This runs "Reset db": $ ./reset.sh --yes in /srv/shop. You marked it as needing confirmation, so Harbrine assumes it cannot be undone.',
    );
    const run = within(dialog).getByRole<HTMLButtonElement>("button", { name: "Run" });
    const field = within(dialog).getByLabelText("Type Reset db to continue");
    fireEvent.change(field, { target: { value: "reset db" } });
    expect(run.disabled).toBe(true);
    fireEvent.change(field, { target: { value: " Reset db " } });
    fireEvent.click(run);
    await act(() => settle());
    expect(host.callsOf("run_action").map((c: { action: ProjectAction }) => c.action.id)).toEqual(["Reset db"]);
    expect(app.get().activeTab.p1).toBe("Reset db");
  });

  it("Delete action closes the editor, asks without typing, and drops the action", () => {
    seed([action("seed")]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    fireEvent.click(document.querySelector('[data-action-chip="seed"]')!);
    fireEvent.click(screen.getByRole("button", { name: "Delete action" }));
    expect(screen.queryByRole("dialog", { name: "Edit action" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "Delete action?" });
    expect(dialog.textContent).toContain(
      'This deletes "seed", which runs: $ make seed. Nothing that it has already done is undone.',
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(p1().actions).toEqual([]);
  });
});

describe("action editor", () => {
  it("needs a name and a command, trims what it saves, and browses from the typed folder", async () => {
    seed([]);
    const picked = vi.fn(async () => "/srv/picked");
    const closed = vi.fn();
    render(<ActionEditorDialog projectId="p1" groupId="g9" onClose={closed} pickFolder={picked} />);
    const dialog = screen.getAllByRole("dialog", { name: "Add action" }).at(-1)!;
    const submit = within(dialog).getAllByRole("button", { name: "Add action" }).at(-1) as HTMLButtonElement;
    expect(document.activeElement?.id).toBe("action-name");
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "  Reset db " } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Command"), { target: { value: "   " } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Command"), { target: { value: " make reset " } });
    fireEvent.change(within(dialog).getByLabelText("Working directory"), { target: { value: " /srv/shop " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Browse" }));
    await act(() => settle(2));
    expect(picked).toHaveBeenCalledWith("/srv/shop");
    expect(within(dialog).getByLabelText<HTMLInputElement>("Working directory").value).toBe("/srv/picked");
    fireEvent.click(within(dialog).getByRole("button", { name: "Icon db" }));
    fireEvent.click(within(dialog).getByRole("checkbox", { name: /Confirm before running/ }));
    fireEvent.click(submit);
    const saved = p1().actions[0];
    expect({ ...saved, id: "x" }).toEqual({
      id: "x",
      name: "Reset db",
      command: "make reset",
      path: "/srv/picked",
      icon: "db",
      confirm: true,
      group_id: "g9",
    });
    expect(closed).toHaveBeenCalled();
  });
});
