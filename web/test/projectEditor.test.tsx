import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { ProjectEditorDialog } from "../src/screens/ProjectEditor";
import { actions, app } from "../src/store";
import { project, settle, snapshot, standIn, type StandIn } from "./fixtures";
import type { AppConfig, ConfigSnapshot } from "../src/types";

vi.mock("../src/screens/TerminalPane", () => ({
  TerminalPane: ({ id }: { id: string }) => <div data-terminal={id} />,
}));

let host: StandIn;
beforeEach(async () => {
  host = standIn({
    load_config_snapshot: snapshot({
      projects: [
        project("p1", {
          name: "Harbor",
          logo: "logo-p1.png",
          links: [{ id: "l1", label: "Docs", url: "https://docs.example.com" }],
        }),
      ],
      services: [],
    }),
  });
  await act(() => actions.init());
});
afterEach(() => cleanup());

const input = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(input(id), { target: { value } });
const button = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });
const footer = () => [...document.querySelectorAll("form > div:last-child button")].map((b) => b.textContent);
const saved = () => (host.callsOf("save_config_snapshot") as { config: AppConfig }[]).at(-1)?.config;

describe("creating a project", () => {
  const onClose = vi.fn();
  const store = vi.fn();
  const scan = vi.fn();
  beforeEach(() => {
    onClose.mockReset();
    store.mockReset();
    scan.mockReset();
  });
  const open = () =>
    render(
      <ProjectEditorDialog
        title="Create project"
        onCreate={(fields) => actions.addProject(fields)}
        onClose={onClose}
        storeProjectLogo={store}
        pickImage={async () => "/home/dev/notes.txt"}
        pickDirectory={async () => "/srv/shop"}
        scanServices={scan}
      />,
    );

  it("a blank name disables Create, and Enter in the name field never creates", async () => {
    open();
    expect(screen.getByText("Untitled")).toBeTruthy();
    expect(button("Create project").disabled).toBe(true);
    type("project-name", "   ");
    expect(button("Create project").disabled).toBe(true);
    fireEvent.submit(input("project-name").form!);
    type("project-name", "Lanternfish");
    expect(screen.getByText("Lanternfish", { selector: "[data-banner-preview] span" })).toBeTruthy();
    expect(fireEvent.keyDown(input("project-name"), { key: "Enter" })).toBe(false);
    await act(() => settle());
    expect(app.get().projects.map((p) => p.name)).toEqual(["Harbor"]);
    fireEvent.submit(input("project-description").form!);
    await act(() => settle());
    expect(app.get().projects.map((p) => p.name)).toEqual(["Harbor", "Lanternfish"]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("the name field has the focus, not the link form that opens with the dialog; a link form the user opens takes it", async () => {
    open();
    expect(document.activeElement).toBe(input("project-name"));
    type("link-url-new", "https://docs.example.com");
    fireEvent.click(button("Add link"));
    fireEvent.click(button("Add link"));
    expect(document.activeElement).toBe(input("link-url-new"));
  });

  it("adds the project, its links and the checked services; a failed logo copy leaves only Close", async () => {
    store.mockRejectedValue("a logo must be one of: png, jpg, jpeg, gif, webp, svg");
    scan.mockResolvedValue([
      { name: "api", path: "/srv/shop/api", suggestion: "cargo run" },
      { name: "docs", path: "/srv/shop/docs", suggestion: null },
      { name: "web", path: "/srv/shop/web", suggestion: "npm run dev" },
    ]);
    open();
    type("project-name", "  Shop ");
    type("project-description", " The storefront ");
    fireEvent.click(document.querySelector("[data-banner-trigger]")!);
    fireEvent.click(screen.getByRole("button", { name: "Banner Tide" }));
    await act(async () => void fireEvent.click(button("Choose")));
    expect(button("Replace")).toBeTruthy();
    type("link-url-new", "https://shop.example.com/admin");
    fireEvent.click(button("Add link"));
    await act(async () => void fireEvent.click(button("Browse")));
    expect(scan).toHaveBeenCalledWith("/srv/shop");
    expect(input("project-scan-folder").value).toBe("/srv/shop");
    const boxes = screen.getAllByRole("checkbox");
    expect(boxes.map((b) => [b.textContent, b.getAttribute("aria-checked")])).toEqual([
      ["apicargo run", "true"],
      ["docsno command guessed", "false"],
      ["webnpm run dev", "true"],
    ]);
    fireEvent.click(boxes[1]);
    fireEvent.click(boxes[2]);

    await act(async () => void fireEvent.click(button("Create project")));
    await act(() => settle());
    const created = app.get().projects.find((p) => p.name === "Shop")!;
    expect(created).toMatchObject({ description: "The storefront", banner: "tide", logo: null });
    expect(created.links.map((l) => [l.label, l.url])).toEqual([
      ["shop.example.com", "https://shop.example.com/admin"],
    ]);
    expect(store).toHaveBeenCalledWith(created.id, "/home/dev/notes.txt");
    expect(app.get().services.map((s) => [s.project_id, s.name, s.path, s.command])).toEqual([
      [created.id, "api", "/srv/shop/api", "cargo run"],
      [created.id, "docs", "/srv/shop/docs", ""],
    ]);
    expect(app.get().currentProjectId).toBe(created.id);
    expect(screen.getByRole("alert").textContent).toBe("a logo must be one of: png, jpg, jpeg, gif, webp, svg");
    expect(footer()).toEqual(["Close"]);
    expect(onClose).not.toHaveBeenCalled();
    expect((document.querySelector("fieldset") as HTMLFieldSetElement).disabled).toBe(true);
    fireEvent.click(within(document.querySelector("form")!).getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a stored logo is saved as the new project's logo, and a failed scan adds nothing", async () => {
    store.mockResolvedValue("logo-new.png");
    scan.mockRejectedValue("cannot read this folder: /srv/shop");
    open();
    type("project-name", "Shop");
    await act(async () => void fireEvent.click(button("Choose")));
    await act(async () => void fireEvent.click(button("Browse")));
    expect(screen.getByRole("alert").textContent).toBe("cannot read this folder: /srv/shop");
    expect(screen.queryAllByRole("checkbox")).toEqual([]);
    await act(async () => void fireEvent.click(button("Create project")));
    await act(() => settle());
    expect(app.get().projects.find((p) => p.name === "Shop")!.logo).toBe("logo-new.png");
    expect(app.get().services).toEqual([]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("editing a project", () => {
  it("logo and link changes save at once and survive Cancel; name waits for Save", async () => {
    const onClose = vi.fn();
    const onSave = vi.fn();
    render(
      <ProjectEditorDialog
        title="Edit project"
        projectId="p1"
        initialName="Harbor"
        onSave={onSave}
        onClose={onClose}
        storeProjectLogo={async () => "x"}
        pickImage={async () => null}
      />,
    );
    type("project-name", "Harbour");
    fireEvent.click(button("Remove"));
    fireEvent.click(button("Edit Docs"));
    fireEvent.click(button("Remove"));
    fireEvent.click(button("Cancel"));
    await act(() => settle());
    expect(onSave).not.toHaveBeenCalled();
    expect(app.get().projects[0]).toMatchObject({ name: "Harbor", logo: null, links: [] });
    expect(saved()!.projects[0]).toMatchObject({ name: "Harbor", logo: null, links: [] });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Save sends the trimmed fields; a blank name disables it", async () => {
    const onSave = vi.fn();
    const onClose = vi.fn();
    render(
      <ProjectEditorDialog
        title="Edit project"
        projectId="p1"
        initialName="Harbor"
        initialBanner="sunset"
        onSave={onSave}
        onClose={onClose}
      />,
    );
    expect(document.querySelector("[data-banner-trigger]")!.textContent).toBe("Dusk");
    type("project-name", " ");
    expect(button("Save").disabled).toBe(true);
    type("project-name", " Harbour ");
    type("project-description", " API ");
    fireEvent.submit(input("project-name").form!);
    expect(onSave).toHaveBeenCalledWith({ name: "Harbour", description: "API", banner: "dusk" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a conflict while editing reloads the store, keeps the typed values and lists the retained draft", async () => {
    cleanup();
    const { AppRoot } = await import("../src/screens/AppRoot");
    render(<AppRoot />);
    await act(() => settle());
    fireEvent.click(
      within(document.querySelector("[data-project-header]") as HTMLElement).getByRole("button", { name: "Edit" }),
    );
    const dialog = screen.getByRole("dialog", { name: "Edit project" });
    type("project-name", "Harbour, renamed");
    // Someone else saved meanwhile: the page's write is refused, the store's revision is newer.
    host.set("save_config_snapshot", { reject: "state-changed" });
    host.set("load_config_snapshot", {
      ...(host.commands as Record<string, ConfigSnapshot>).load_config_snapshot,
      revision: "900",
    });
    const loads = host.callsOf("load_config_snapshot").length;
    fireEvent.click(within(dialog).getByRole("button", { name: "Add link" }));
    type("link-url-new", "https://grafana.example.com");
    fireEvent.click(within(dialog).getByRole("button", { name: "Add link" }));
    await act(() => settle(40));
    expect(host.callsOf("load_config_snapshot").length).toBe(loads + 1);
    expect(app.get().projects[0].links.map((l) => l.label)).toEqual(["Docs"]);
    expect(input("project-name").value).toBe("Harbour, renamed");
    const error = screen.getByRole("dialog", { name: "That did not work" });
    expect(within(error).getByText("Retained draft: Harbor")).toBeTruthy();
  });
});
