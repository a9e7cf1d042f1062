// The service editor: name, working folder, run command (typed, detected or
// picked from the folder's scripts) and the optional readiness URL.
import { useId, useRef, useState, type FormEvent } from "react";
import { BackendApi, errorText } from "../bridge";
import { isLive, runStateOf } from "../model";
import { readinessProblem } from "../readiness";
import { actions, useApp } from "../store";
import type { Service } from "../types";
import { FrameworkCaption } from "../ui/brands";
import { Dialog, FieldHeading } from "../ui/Dialog";
import { Checkbox, fieldLabelLook, looks, textFieldLook } from "../ui/controls";

export type CommandDetection = {
  cargo: boolean;
  npm_scripts: string[];
  suggestion: string | null;
  framework: string | null;
};

const rank = (script: string) => (script === "dev" ? 0 : script === "start" ? 1 : 2);
/** "dev" first, "start" second, the rest in their detected order. */
export const scriptOrder = (scripts: string[]): string[] => [...scripts].sort((a, b) => rank(a) - rank(b));

// A script name comes from a cloned package.json and ends up in a shell
// command line: anything but a plain word is single-quoted.
export const shellWord = (word: string) =>
  /^[A-Za-z0-9:._-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;

/** The command chips of a detection, in the order they are offered. */
export function commandChips(detection: CommandDetection | null): string[] {
  if (!detection) return [];
  const chips = detection.cargo ? ["cargo run"] : [];
  return chips.concat(scriptOrder(detection.npm_scripts ?? []).map((script) => `npm run ${shellWord(script)}`));
}

export const lastSegment = (path: string) =>
  path
    .split(/[/\\]/)
    .filter((part) => part !== "")
    .pop() ?? "";

export type ServiceRequest =
  | { mode: "create"; prefill?: Partial<Pick<Service, "name" | "path" | "command">> }
  | { mode: "edit"; service: Service };

/** A labelled monospace field of the editor. */
function MonoField({
  id,
  label,
  value,
  onChange,
  placeholder,
  readOnly,
}: {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  readOnly: boolean;
}) {
  return (
    <>
      <label htmlFor={id} className={fieldLabelLook("overlay")}>
        {label}
      </label>
      <input
        id={id}
        className={`${textFieldLook} font-mono text-body`}
        value={value}
        placeholder={placeholder}
        readOnly={readOnly}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => onChange(e.target.value)}
      />
    </>
  );
}

export function ServiceEditorDialog({
  projectId,
  request,
  onClose,
  onDelete,
  detectCommand = BackendApi.detectCommand,
  pickDirectory = BackendApi.pickDirectory,
}: {
  projectId: string;
  request: ServiceRequest;
  onClose: () => void;
  onDelete?: (service: Service) => void;
  detectCommand?: (path: string) => Promise<unknown>;
  pickDirectory?: (defaultPath?: string) => Promise<string | null>;
}) {
  const edited = request.mode === "edit" ? request.service : null;
  const prefill = request.mode === "create" ? (request.prefill ?? {}) : {};
  const [name, setName] = useState(edited?.name ?? prefill.name ?? "");
  const [path, setPath] = useState(edited?.path ?? prefill.path ?? "");
  const [command, setCommand] = useState(edited?.command ?? prefill.command ?? "");
  const [url, setUrl] = useState(edited?.readiness?.url ?? "");
  const [waits, setWaits] = useState(Boolean(edited?.readiness));
  const [detection, setDetection] = useState<CommandDetection | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [detecting, setDetecting] = useState(false);
  // A detection answers for the folder it was asked about; a later change of
  // the folder makes it stale.
  const folderTicket = useRef(0);
  const helpId = "service-readiness-help";
  const problemId = useId();
  const running = useApp((s) => (edited ? isLive(runStateOf(s.statuses, edited.id)) : false));

  const readiness = waits ? { mode: "http", url: url.trim() } : null;
  const problem = readinessProblem(readiness);
  const valid = name.trim() !== "" && path.trim() !== "" && command.trim() !== "" && problem === null;

  const changeFolder = (next: string) => {
    folderTicket.current++;
    setPath(next);
    setDetection(null);
    setNote(null);
  };
  const browse = async () => {
    try {
      const folder = await pickDirectory(path.trim() === "" ? undefined : path);
      if (!folder) return;
      changeFolder(folder);
      if (name.trim() === "") setName(lastSegment(folder));
    } catch (error) {
      console.error("pick folder:", error);
    }
  };
  const detect = async () => {
    const folder = path.trim();
    if (folder === "") {
      setNote("Pick a folder first.");
      return;
    }
    const ticket = folderTicket.current;
    setDetecting(true);
    setNote(null);
    try {
      const found = (await detectCommand(folder)) as CommandDetection;
      if (ticket !== folderTicket.current) return;
      setDetection(found);
      if (found.suggestion && command.trim() === "") setCommand(found.suggestion);
      if (!found.cargo && (found.npm_scripts ?? []).length === 0)
        setNote("No Cargo.toml or package.json found in this folder.");
    } catch (error) {
      if (ticket !== folderTicket.current) return;
      setDetection(null);
      setNote(errorText(error));
    } finally {
      setDetecting(false);
    }
  };

  const save = (e?: FormEvent) => {
    e?.preventDefault();
    if (!valid || running) return;
    const record = {
      project_id: edited?.project_id ?? projectId,
      name: name.trim(),
      path: path.trim(),
      command: command.trim(),
      readiness,
    };
    const ok = edited ? actions.updateService({ ...edited, ...record }) : actions.addService(record);
    if (ok) onClose();
  };

  const chips = commandChips(detection);
  return (
    <Dialog title={edited ? "Edit service" : "Add service"} onClose={onClose}>
      <form className="flex flex-col gap-3" onSubmit={save}>
        {edited && (
          <p data-service-note="" className="text-body text-fg-secondary">
            {running ? "This service is running. Stop it to save." : "Changes apply the next time the service starts."}
          </p>
        )}
        <div className="flex items-end gap-3">
          <FrameworkCaption framework={detection?.framework ?? null} detecting={detecting} />
          <div className="min-w-0 flex-1">
            <label htmlFor="service-name" className={fieldLabelLook("overlay")}>
              Name
            </label>
            <input
              id="service-name"
              autoFocus
              className={textFieldLook}
              value={name}
              placeholder="e.g. backend"
              readOnly={running}
              autoComplete="off"
              onChange={(e) => setName(e.target.value)}
            />
          </div>
        </div>
        <div>
          <div className="flex items-end gap-2">
            <div className="min-w-0 flex-1">
              <MonoField
                id="service-path"
                label="Working directory"
                value={path}
                onChange={changeFolder}
                placeholder="/absolute/path/to/repo"
                readOnly={running}
              />
            </div>
            <button
              type="button"
              className={looks.secondary("overlay")}
              disabled={running}
              onClick={() => void browse()}
            >
              Browse
            </button>
          </div>
        </div>
        <div>
          <div className="flex items-end gap-2">
            <div className="min-w-0 flex-1">
              <MonoField
                id="service-command"
                label="Run command"
                value={command}
                onChange={setCommand}
                placeholder="e.g. cargo run, npm run dev"
                readOnly={running}
              />
            </div>
            <button
              type="button"
              className={looks.secondary("overlay")}
              disabled={detecting || running}
              onClick={() => void detect()}
            >
              {detecting ? "Detecting…" : "Auto-detect"}
            </button>
          </div>
          {note !== null && (
            <p data-detect-note="" className="mt-1 text-label text-fg-secondary">
              {note}
            </p>
          )}
          {chips.length > 0 && (
            <div data-command-chips="" className="mt-2 flex flex-wrap gap-1.5">
              {chips.map((chip) => (
                <button
                  key={chip}
                  type="button"
                  aria-pressed={command.trim() === chip}
                  className={`${looks.choice(command.trim() === chip, "overlay")} font-mono text-label`}
                  disabled={running}
                  onClick={() => setCommand(chip)}
                >
                  {chip}
                </button>
              ))}
            </div>
          )}
        </div>
        <div>
          <Checkbox label="Wait for web server" checked={waits} disabled={running} onChange={setWaits} />
          {waits && (
            <div className="mt-2">
              <FieldHeading
                title="Local URL"
                htmlFor="service-local-url"
                helpId={helpId}
                help="Running when this URL returns a successful HTTP response. Requires a native listener attributed to this service."
              />
              <input
                id="service-local-url"
                required
                className={`${textFieldLook} font-mono text-body ${problem ? "border-crashed" : ""}`}
                value={url}
                readOnly={running}
                spellCheck={false}
                autoComplete="off"
                aria-invalid={problem !== null}
                aria-describedby={problem ? `${helpId} ${problemId}` : helpId}
                onChange={(e) => setUrl(e.target.value)}
              />
              {problem && <p id={problemId} className="mt-1 text-label text-crashed">{`× ${problem}`}</p>}
            </div>
          )}
        </div>
        <div className="mt-1 flex items-center justify-end gap-2">
          {edited && onDelete && (
            <button
              type="button"
              className={`${looks.destructive("overlay")} mr-auto`}
              onClick={() => onDelete(edited)}
            >
              Delete service
            </button>
          )}
          <button type="button" className={looks.secondary("overlay")} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className={looks.primary("overlay")} disabled={!valid || running}>
            {edited ? "Save changes" : "Add service"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
