import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { McpDialog, McpPanel } from "../src/screens/Mcp";
import { createAppStore } from "../src/store";
import { CONFLICT_MESSAGE } from "../src/saveQueue";
import { EPOCH, settle, snapshot, standIn, type StandIn } from "./fixtures";

const ON = { supported: true, enabled: true, error: null, connections: [] };
const OFF = { ...ON, enabled: false };
const TOML = '[mcp_servers.harbrine]\ncommand = "/opt/harbrine/harbrine-mcp"\n';
const JSONTEXT = '{"mcpServers":{"harbrine":{}}}';

async function open(commands: Record<string, unknown>) {
  const host = standIn({
    mcp_state: ON,
    mcp_local_configuration: ({ client }: { client: string }) => (client === "codex" ? TOML : JSONTEXT),
    mcp_enable: ({ enabled }: { enabled: boolean }) => ({ ...ON, enabled }),
    ...commands,
  });
  render(<McpPanel />);
  await act(() => settle());
  return host;
}
const panel = () => document.querySelector("[data-mcp-panel]") as HTMLElement;
const text = () => (document.getElementById("mcp-configuration") as HTMLTextAreaElement | null)?.value ?? null;
const mcpCalls = (host: StandIn) =>
  (host.calls as { name: string }[]).map((c) => c.name).filter((n) => n.startsWith("mcp_"));
const journal = (host: StandIn): unknown[] => host.callsOf("diagnostics_frontend_event");

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("MCP panel", () => {
  it("opening with MCP on loads the codex text without a press; with it off, only the checkbox", async () => {
    const host = await open({});
    expect(host.callsOf("mcp_local_configuration")).toEqual([{ client: "codex" }]);
    expect(text()).toBe(TOML);
    expect(screen.getByText("Connection text (TOML)")).toBeTruthy();
    expect(panel().getAttribute("data-mcp-editing")).toBe("false");
    cleanup();
    const off = await open({ mcp_state: OFF });
    expect(off.callsOf("mcp_local_configuration")).toEqual([]);
    expect(screen.getByRole("checkbox", { name: "Enable MCP" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByRole("radiogroup", { name: "AI app" })).toBeNull();
  });

  it("while a request runs the panel is busy and a second request is ignored", async () => {
    let finish!: (v: unknown) => void;
    const host = await open({
      mcp_local_configuration: ({ client }: { client: string }) =>
        client === "codex" ? TOML : new Promise((r) => (finish = r)),
    });
    fireEvent.click(screen.getByRole("radio", { name: "Claude Desktop" }));
    await act(() => settle(2));
    expect(panel().getAttribute("data-mcp-editing")).toBe("true");
    expect(panel().getAttribute("aria-busy")).toBe("true");
    // Another choice, a toggle and a copy in the meantime send nothing.
    fireEvent.click(screen.getByRole("radio", { name: "ChatGPT / Codex" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable MCP" }));
    fireEvent.click(screen.getByRole("button", { name: "Copy configuration" }));
    expect(host.clipboard).toEqual([]);
    await act(async () => finish(JSONTEXT));
    await act(() => settle());
    expect(mcpCalls(host)).toEqual(["mcp_state", "mcp_local_configuration", "mcp_local_configuration"]);
    expect(text()).toBe(JSONTEXT);
    expect(screen.getByText("Connection text (JSON)")).toBeTruthy();
    // Choosing the current client sends nothing.
    fireEvent.click(screen.getByRole("radio", { name: "Claude Desktop" }));
    await act(() => settle());
    expect(host.callsOf("mcp_local_configuration")).toHaveLength(2);
  });

  it("a refused clipboard write says so and stays uncopied; a copy lasts 2 s", async () => {
    const host = await open({});
    const refuse = vi
      .spyOn(navigator.clipboard, "writeText")
      .mockImplementationOnce(() => Promise.reject(new Error("NotAllowedError")));
    fireEvent.click(screen.getByRole("button", { name: "Copy configuration" }));
    await act(() => settle(2));
    expect(screen.getByRole("alert").textContent).toBe(
      "Could not copy. Select the connection text and copy it manually.",
    );
    expect(document.querySelector('[data-kind="mcp-copy"]')?.getAttribute("data-copied")).toBe("false");
    refuse.mockRestore();
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Copy configuration" }));
    await act(async () => undefined);
    expect(host.clipboard).toEqual([TOML]);
    expect(screen.queryByRole("alert")).toBeNull();
    const button = () => document.querySelector('[data-kind="mcp-copy"]') as HTMLElement;
    expect([button().getAttribute("data-copied"), button().getAttribute("aria-label"), button().textContent]).toEqual([
      "true",
      "Configuration copied",
      "Copied!",
    ]);
    expect(screen.getByText("ChatGPT / Codex configuration copied.")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1999));
    expect(button().getAttribute("data-copied")).toBe("true");
    await act(async () => vi.advanceTimersByTime(1));
    expect(button().getAttribute("data-copied")).toBe("false");
  });

  it("failures read as the core's words or the panel's sentence, and never reach the journal", async () => {
    const host = await open({ mcp_state: { reject: { code: 1 } } });
    expect(screen.getByRole("alert").textContent).toBe("Could not read MCP settings.");
    cleanup();
    const storage = await open({ mcp_state: { supported: true, enabled: false, error: "MCP storage unavailable" } });
    expect(screen.getByRole("alert").textContent).toBe("MCP storage unavailable");
    cleanup();
    const failing = await open({ mcp_local_configuration: { reject: "capacity-exceeded" } });
    expect(screen.getByRole("alert").textContent).toBe("capacity-exceeded");
    failing.set("mcp_local_configuration", TOML);
    fireEvent.click(screen.getByRole("button", { name: "Retry connection text" }));
    await act(() => settle());
    expect(text()).toBe(TOML);
    failing.set("mcp_enable", { reject: new Error("boom") });
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable MCP" }));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("Could not complete the connection request.");
    expect([...journal(host), ...journal(storage), ...journal(failing)]).toEqual([]);
  });

  it("turning MCP off drops the text and the client; on again fetches codex", async () => {
    const host = await open({});
    fireEvent.click(screen.getByRole("radio", { name: "Claude Desktop" }));
    await act(() => settle());
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable MCP" }));
    await act(() => settle());
    expect([text(), screen.queryByRole("radiogroup", { name: "AI app" })]).toEqual([null, null]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable MCP" }));
    await act(() => settle());
    expect(host.callsOf("mcp_enable")).toEqual([{ enabled: false }, { enabled: true }]);
    expect(host.callsOf("mcp_local_configuration").at(-1)).toEqual({ client: "codex" });
    expect(text()).toBe(TOML);
  });

  it("the dialog is named by its title", async () => {
    standIn({ mcp_state: OFF });
    render(<McpDialog onClose={() => undefined} />);
    await act(() => settle());
    const dialog = screen.getByRole("dialog", { name: "MCP" });
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)?.textContent).toBe("MCP");
    expect(within(dialog).getByRole("checkbox", { name: "Enable MCP" })).toBeTruthy();
  });
});

describe("the first local configuration commits natively", () => {
  // The core raises the revision and announces it with origin "native" before it answers.
  async function withStore(saveGate?: Promise<void>) {
    let revision = 7;
    const host: StandIn = standIn({
      mcp_state: OFF,
      mcp_enable: { ...ON },
      mcp_local_configuration: () => {
        revision += 1;
        host.set("load_config_snapshot", snapshot({}, String(revision)));
        host.emit("config-changed", {
          store_epoch: EPOCH,
          revision: String(revision),
          origin: "native",
          ui_write_id: null,
        });
        return TOML;
      },
      save_config_snapshot: async (args: { expectedRevision: string; uiWriteId: string }) => {
        await saveGate;
        if (args.expectedRevision !== String(revision)) throw "state-changed";
        revision += 1;
        return { store_epoch: EPOCH, revision: String(revision), ui_write_id: args.uiWriteId };
      },
    });
    const store = createAppStore();
    store.actions.register(window.__HARBRINE__!);
    await settle();
    render(<McpPanel />);
    await act(() => settle());
    return { host, store };
  }

  it("an idle queue reloads the saved configuration", async () => {
    const { host, store } = await withStore();
    const loads = host.callsOf("load_config_snapshot").length;
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable MCP" }));
    await act(() => settle());
    expect(host.callsOf("load_config_snapshot").length).toBe(loads + 1);
    expect(store.queue.snapshot()?.revision).toBe("8");
    expect(store.get().appError).toBeNull();
  });

  it("a write still pending becomes a conflict that keeps the draft", async () => {
    let open!: () => void;
    const { store } = await withStore(new Promise<void>((r) => (open = r)));
    store.actions.setDisplay({ project_view: "list" });
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable MCP" }));
    await act(() => settle());
    open();
    await act(() => settle());
    expect(store.get().appError).toBe(CONFLICT_MESSAGE);
    expect(store.queue.conflict).toBe(true);
    expect(store.queue.draft?.display.project_view).toBe("list");
  });
});
