// The MCP dialog: switching the connection service on or off, and copying the
// text an AI client on this computer needs to reach it.
import { useEffect, useRef, useState } from "react";
import { host } from "../bridge";
import { Checkbox, SegmentedControl, looks } from "../ui/controls";
import { Dialog, FieldHeading, HelpTip } from "../ui/Dialog";
import { Icon } from "../ui/icons";

export type McpClient = "codex" | "claude-desktop";
export type McpState = { supported: boolean; enabled: boolean; error: string | null; [key: string]: unknown };

// Straight to the framework: an MCP failure is the panel's to show, not a
// front-end error for the journal.
function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const h = host();
  if (!h) return Promise.reject("The Harbrine bridge is not available.");
  return h.invoke(name, args) as Promise<T>;
}

export const McpApi = {
  localConfiguration: (client: McpClient = "codex") => invoke<string>("mcp_local_configuration", { client }),
  state: () => invoke<McpState>("mcp_state"),
  enable: (enabled: boolean) => invoke<McpState>("mcp_enable", { enabled }),
  pair: (label: string, grants: unknown) => invoke<unknown>("mcp_pair", { label, grants }),
  edit: (id: string, grants: unknown) => invoke<unknown>("mcp_edit", { id, grants }),
  revoke: (id: string) => invoke<unknown>("mcp_revoke", { id }),
  configuration: (id: string, client: McpClient = "codex") => invoke<string>("mcp_configuration", { id, client }),
};

export const MCP_CLIENT_LABELS: Record<McpClient, string> = {
  codex: "ChatGPT / Codex",
  "claude-desktop": "Claude Desktop",
};
const CLIENTS: McpClient[] = ["codex", "claude-desktop"];
const COPY_FAILED = "Could not copy. Select the connection text and copy it manually.";
export const COPIED_MS = 2000;

const HELP = {
  enable:
    "Connect Claude or Codex on this computer. The copied connection can read project details and recent service output, create or edit definitions, and start or stop saved services in any project. Editing a running service takes effect on its next start. Creation alone never starts a service. Keep Harbrine open. Turn MCP off to disconnect every client.",
  app: "Choose where you will paste the configuration. This works locally on this computer; ChatGPT and Claude in a browser cannot use it directly. If replacing an older scoped connection, copy this configuration again.",
  codex: "Add this block to ~/.codex/config.toml, keeping existing settings. Restart the desktop app or Codex session.",
  "claude-desktop":
    "In Claude Desktop, open Claude → Settings → Developer → Edit Config. Paste into an empty config, or add harbrine under the existing mcpServers. Keep other settings, then Quit and reopen Claude.",
};

const failureText = (error: unknown, fallback: string) => (typeof error === "string" ? error : fallback);

export function McpPanel() {
  const [state, setState] = useState<McpState | null>(null);
  const [connection, setConnection] = useState<{ client: McpClient; text: string } | null>(null);
  const [busy, setBusyState] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [announcement, setAnnouncement] = useState<string | null>(null);
  // The guard reads these synchronously: a second press in the same task is ignored.
  const busyRef = useRef(true);
  const alive = useRef(true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const setBusy = (on: boolean) => {
    busyRef.current = on;
    if (alive.current) setBusyState(on);
  };
  const client: McpClient = connection?.client ?? "codex";

  useEffect(() => {
    alive.current = true;
    void (async () => {
      try {
        const read = await McpApi.state();
        if (!alive.current) return;
        setState(read);
        if (read.supported && read.enabled) {
          const text = await McpApi.localConfiguration("codex");
          if (alive.current) setConnection({ client: "codex", text });
        }
      } catch (e) {
        if (alive.current) setError(failureText(e, "Could not read MCP settings."));
      } finally {
        setBusy(false);
      }
    })();
    return () => {
      alive.current = false;
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    };
  }, []);

  const request = (body: () => Promise<void>) => {
    if (busyRef.current) return;
    setBusy(true);
    setError(null);
    setAnnouncement(null);
    setCopied(false);
    body()
      .catch((e) => {
        if (alive.current) setError(failureText(e, "Could not complete the connection request."));
      })
      .finally(() => setBusy(false));
  };

  const fetchText = async (forClient: McpClient) => {
    const text = await McpApi.localConfiguration(forClient);
    if (alive.current) setConnection({ client: forClient, text });
  };

  const toggle = (enabled: boolean) =>
    request(async () => {
      const next = await McpApi.enable(enabled);
      if (!alive.current) return;
      setState(next);
      if (enabled) await fetchText(client);
      else setConnection(null);
    });

  const choose = (next: McpClient) => {
    if (next !== client) request(() => fetchText(next));
  };

  const copy = () =>
    request(async () => {
      const text = connection?.text ?? "";
      // The write starts inside the click: the clipboard refuses one after an await.
      let write: Promise<void>;
      try {
        write = navigator.clipboard.writeText(text);
      } catch {
        throw COPY_FAILED;
      }
      await write.catch(() => {
        throw COPY_FAILED;
      });
      if (!alive.current) return;
      setCopied(true);
      setAnnouncement(`${MCP_CLIENT_LABELS[connection?.client ?? "codex"]} configuration copied.`);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => alive.current && setCopied(false), COPIED_MS);
    });

  const enabled = state?.enabled === true;
  return (
    <div data-mcp-editing={String(busy)} aria-busy={busy} data-mcp-panel="" className="flex flex-col gap-4">
      {state === null && error === null && (
        <p role="status" className="text-body text-fg-secondary">
          Loading MCP settings…
        </p>
      )}
      {error !== null && (
        <p role="alert" className="break-words text-body text-crashed">
          {error}
        </p>
      )}
      {state?.error && (
        <p role="alert" className="break-words text-body text-crashed">
          {state.error}
        </p>
      )}
      {state && !state.supported && !state.error && (
        <p className="text-body text-fg-secondary">MCP is available on macOS and Windows.</p>
      )}
      {state?.supported && (
        <>
          <div className="flex items-center gap-1">
            <div className="min-w-0">
              <Checkbox checked={enabled} disabled={busy} onChange={toggle} label="Enable MCP" />
            </div>
            <HelpTip label="Enable MCP">{HELP.enable}</HelpTip>
          </div>
          {busy && connection === null && (
            <p role="status" className="text-body text-fg-secondary">
              Loading connection…
            </p>
          )}
          {enabled && (
            <fieldset disabled={busy} className="flex flex-col gap-1 disabled:opacity-70">
              <legend className="flex items-center gap-1 text-label uppercase tracking-label text-fg-secondary">
                AI app
                <HelpTip label="AI app">{HELP.app}</HelpTip>
              </legend>
              <SegmentedControl<McpClient>
                label="AI app"
                on="overlay"
                value={client}
                options={CLIENTS.map((c) => ({ value: c, label: MCP_CLIENT_LABELS[c] }))}
                onChange={choose}
              />
            </fieldset>
          )}
          {enabled && connection && (
            <div>
              <FieldHeading
                title={connection.client === "codex" ? "Connection text (TOML)" : "Connection text (JSON)"}
                htmlFor="mcp-configuration"
                help={HELP[connection.client]}
              />
              <div className="relative">
                <textarea
                  id="mcp-configuration"
                  readOnly
                  rows={6}
                  value={connection.text}
                  className="block w-full resize-y rounded-box border border-edge-strong bg-shell p-2 pr-10 font-mono text-label text-fg"
                />
                <button
                  type="button"
                  data-kind="mcp-copy"
                  data-copied={String(copied)}
                  disabled={busy}
                  className={`${looks.quiet("overlay")} absolute right-1.5 top-1.5`}
                  title={copied ? "Configuration copied" : "Copy configuration"}
                  aria-label={copied ? "Configuration copied" : "Copy configuration"}
                  onClick={copy}
                >
                  <Icon name={copied ? "check" : "copy"} />
                  {copied && <span aria-hidden="true">Copied!</span>}
                </button>
              </div>
            </div>
          )}
          {enabled && connection === null && !busy && (
            <div>
              <button
                type="button"
                className={looks.secondary("overlay")}
                onClick={() => request(() => fetchText(client))}
              >
                Retry connection text
              </button>
            </div>
          )}
        </>
      )}
      <p role="status" className="sr-only">
        {announcement ?? ""}
      </p>
    </div>
  );
}

export function McpDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog title="MCP" onClose={onClose} width={160}>
      <McpPanel />
    </Dialog>
  );
}
