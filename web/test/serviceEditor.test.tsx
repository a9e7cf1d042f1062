import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ServiceEditorDialog, commandChips, scriptOrder, type ServiceRequest } from "../src/screens/ServiceEditor";
import { READINESS_PROBLEM } from "../src/readiness";
import { actions, app } from "../src/store";
import { project, service, settle, snapshot, standIn, status } from "./fixtures";

describe("command chips", () => {
  it.each([
    [
      ["build", "start", "dev"],
      ["dev", "start", "build"],
    ],
    [
      ["lint", "start", "test", "dev", "x"],
      ["dev", "start", "lint", "test", "x"],
    ],
    [[], []],
  ])("scripts %j are offered as %j", (scripts, order) => {
    expect(scriptOrder(scripts)).toEqual(order);
  });

  it.each([
    [{ cargo: true, npm_scripts: ["start", "dev"] }, ["cargo run", "npm run dev", "npm run start"]],
    [
      { cargo: false, npm_scripts: ["db:seed", "a b", "x;rm -rf ~", "it's"] },
      ["npm run db:seed", "npm run 'a b'", "npm run 'x;rm -rf ~'", "npm run 'it'\\''s'"],
    ],
    [null, []],
  ])("%j gives %j", (detection, chips) => {
    expect(commandChips(detection && { ...detection, suggestion: null, framework: null })).toEqual(chips);
  });
});

describe("service editor", () => {
  const onClose = vi.fn();
  const onDelete = vi.fn();
  const detect = vi.fn();
  const pick = vi.fn();
  beforeEach(async () => {
    const services = [service("s1", "p1", { readiness: { mode: "http", url: "http://localhost:3000/health" } })];
    standIn({ load_config_snapshot: snapshot({ projects: [project("p1")], services }) });
    app.set({ statuses: {}, runtimeViews: {} });
    await act(() => actions.init());
    onClose.mockReset();
    onDelete.mockReset();
    detect.mockReset();
    pick.mockReset();
  });
  afterEach(() => cleanup());

  const open = (request: ServiceRequest) =>
    render(
      <ServiceEditorDialog
        projectId="p1"
        request={request}
        onClose={onClose}
        onDelete={onDelete}
        detectCommand={detect}
        pickDirectory={pick}
      />,
    );
  const input = (id: string) => document.getElementById(id) as HTMLInputElement;
  const type = (id: string, value: string) => fireEvent.change(input(id), { target: { value } });
  const button = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });
  const note = () => document.querySelector("[data-detect-note]")?.textContent ?? null;

  it("auto-detect fills an empty command, leaves a typed one, and offers the scripts in order", async () => {
    open({ mode: "create", prefill: { path: "/srv/app/web" } });
    detect.mockResolvedValue({
      cargo: false,
      npm_scripts: ["build", "start", "dev"],
      suggestion: "npm run dev",
      framework: "react",
    });
    await act(async () => void fireEvent.click(button("Auto-detect")));
    expect(detect).toHaveBeenCalledWith("/srv/app/web");
    expect(input("service-command").value).toBe("npm run dev");
    expect(document.querySelector("[data-framework-caption]")!.textContent).toBe("React");
    const chips = [...document.querySelectorAll("[data-command-chips] button")];
    expect(chips.map((c) => [c.textContent, c.getAttribute("aria-pressed")])).toEqual([
      ["npm run dev", "true"],
      ["npm run start", "false"],
      ["npm run build", "false"],
    ]);
    fireEvent.click(chips[2]);
    expect(input("service-command").value).toBe("npm run build");

    type("service-command", "make serve");
    await act(async () => void fireEvent.click(button("Auto-detect")));
    expect(input("service-command").value).toBe("make serve");
    // Editing the folder by hand forgets what was found there.
    type("service-path", "/srv/other");
    expect(document.querySelector("[data-command-chips]")).toBeNull();
  });

  it.each([
    ["", null, "Pick a folder first."],
    [
      "/srv/empty",
      { cargo: false, npm_scripts: [], suggestion: null, framework: null },
      "No Cargo.toml or package.json found in this folder.",
    ],
    ["/srv/file.txt", { reject: "path is not a directory" }, "path is not a directory"],
  ])("detecting in %j notes %j", async (path, reply, text) => {
    open({ mode: "create", prefill: { path } });
    if (reply && "reject" in reply) detect.mockRejectedValue(reply.reject);
    else detect.mockResolvedValue(reply);
    await act(async () => void fireEvent.click(button("Auto-detect")));
    expect(note()).toBe(text);
    expect(detect).toHaveBeenCalledTimes(path === "" ? 0 : 1);
    expect(button("Auto-detect").disabled).toBe(false);
  });

  it.each([
    ["", "web"],
    ["frontend", "frontend"],
  ])("browsing /srv/app/web with the name %j keeps %j", async (name, kept) => {
    open({ mode: "create", prefill: { name, path: "/srv/start" } });
    pick.mockResolvedValue("/srv/app/web");
    await act(async () => void fireEvent.click(button("Browse")));
    expect(pick).toHaveBeenCalledWith("/srv/start");
    expect(input("service-path").value).toBe("/srv/app/web");
    expect(input("service-name").value).toBe(kept);
  });

  it("a readiness URL must be local with a port; blanks around it are trimmed, and Enter saves", async () => {
    open({ mode: "create", prefill: { name: "web", path: "/srv/web", command: "npm run dev" } });
    expect(button("Add service").disabled).toBe(false);
    fireEvent.click(screen.getByRole("checkbox", { name: "Wait for web server" }));
    expect(screen.getByText(`× ${READINESS_PROBLEM}`)).toBeTruthy();
    expect(button("Add service").disabled).toBe(true);
    for (const bad of [
      "https://localhost:3000",
      "http://example.com:80",
      "http://localhost:0",
      "http://localhost:65536",
      "http://localhost:x",
    ]) {
      type("service-local-url", bad);
      expect(input("service-local-url").getAttribute("aria-invalid")).toBe("true");
      expect(button("Add service").disabled).toBe(true);
    }
    type("service-local-url", "  http://127.0.0.1:5173/health ");
    expect(screen.queryByText(`× ${READINESS_PROBLEM}`)).toBeNull();
    expect(input("service-local-url").getAttribute("aria-describedby")).toBe("service-readiness-help");
    fireEvent.submit(input("service-local-url").form!);
    await act(() => settle());
    expect(onClose).toHaveBeenCalledTimes(1);
    const added = app.get().services.find((s) => s.name === "web")!;
    expect(added).toMatchObject({
      project_id: "p1",
      path: "/srv/web",
      command: "npm run dev",
      readiness: { mode: "http", url: "http://127.0.0.1:5173/health" },
    });
  });

  it("a running service is read-only: only Cancel and Delete work", () => {
    act(() => actions.applyRuntimeView(status("s1", { revision: 40 })));
    const edited = app.get().services[0];
    open({ mode: "edit", service: edited });
    expect(screen.getByText("This service is running. Stop it to save.")).toBeTruthy();
    for (const id of ["service-name", "service-path", "service-command", "service-local-url"])
      expect(input(id).readOnly).toBe(true);
    const enabled = [...document.querySelectorAll("[role=dialog] button")]
      .filter((b) => !(b as HTMLButtonElement).disabled)
      .map((b) => b.textContent);
    expect(enabled.filter((t) => t !== "" && t !== "Close")).toEqual(["Delete service", "Cancel"]);
    fireEvent.click(button("Delete service"));
    expect(onDelete).toHaveBeenCalledWith(edited);
  });

  it("saves an edit of a stopped service with its id and project, and says when it applies", async () => {
    act(() => actions.applyRuntimeView(status("s1", { revision: 41, status: "stopped", process_status: "stopped" })));
    const edited = app.get().services[0];
    open({ mode: "edit", service: edited });
    expect(screen.getByText("Changes apply the next time the service starts.")).toBeTruthy();
    expect(input("service-local-url").value).toBe("http://localhost:3000/health");
    type("service-name", " api ");
    fireEvent.click(screen.getByRole("checkbox", { name: "Wait for web server" }));
    fireEvent.click(button("Save changes"));
    await act(() => settle());
    expect(app.get().services).toEqual([{ ...edited, name: "api", readiness: null }]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
