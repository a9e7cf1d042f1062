// The Settings and Keyboard shortcuts dialogs. Every setting saves as it is chosen.
import { useEffect, useId, useState, type ReactNode } from "react";
import { BackendApi } from "../bridge";
import { TEXT_SCALES, usesCtrlKey } from "../model";
import { SHORTCUTS } from "../shortcuts";
import { actions, useApp } from "../store";
import type { Flavour } from "../types";
import { Dialog, SectionHeading } from "../ui/Dialog";
import { SegmentedControl, looks, textFieldLook } from "../ui/controls";
import { restartImpactText } from "../update";
import { COMMAND_ERROR, FINISH_BLOCKED, runUpdateAction, updateLabels, useFinishBlocked } from "./UpdateSlot";

export const FLAVOUR_CHOICES: { value: Flavour; label: string }[] = [
  { value: "system", label: "Match system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];
export const TEXT_SCALE_LABELS: Record<number, string> = { 1: "Default", 1.15: "Large", 1.3: "Larger", 1.5: "Largest" };
const LANGUAGES = [
  { value: "en", label: "English" },
  { value: "th", label: "ไทย" },
];
export const EDITOR_OTHER = "other…";

/** One word, and nothing a shell would read as more than a name. */
export function isCommandName(text: string): boolean {
  const words = text
    .trim()
    .split(/\s+/)
    .filter((w) => w !== "");
  return words.length === 1 && !/[;&|$(){}<>*?!\\"'`]/.test(words[0]);
}

export interface InstalledEditor {
  command: string;
  name: string;
}

/** The drop-down's selected value for the stored editor. */
export function editorSelection(editor: string, detected: InstalledEditor[], otherMode: boolean): string {
  if (otherMode) return EDITOR_OTHER;
  if (editor === "") return "";
  return detected.some((e) => e.command === editor) ? editor : EDITOR_OTHER;
}

function SettingsSection({
  title,
  description,
  children,
}: {
  title: string;
  description: string;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="flex flex-col gap-1">
      <SectionHeading title={title} id={id} help={description} />
      {children}
    </section>
  );
}

export function SettingsDialog({
  onClose,
  scanEditors = BackendApi.installedEditors,
}: {
  onClose: () => void;
  scanEditors?: () => Promise<InstalledEditor[]>;
}) {
  const display = useApp((s) => s.display);
  const [detected, setDetected] = useState<InstalledEditor[] | null>(null);
  const [otherMode, setOtherMode] = useState(false);
  useEffect(() => {
    let open = true;
    scanEditors().then(
      (list) => open && setDetected(Array.isArray(list) ? list : []),
      () => open && setDetected([]),
    );
    return () => {
      open = false;
    };
    // The scan runs once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const editor = display.editor ?? "";
  const selected = detected === null ? "" : editorSelection(editor, detected, otherMode);
  const editorLabel = useId();
  return (
    <Dialog title="Settings" onClose={onClose} width={105}>
      <div className="flex flex-col gap-5">
        <SettingsSection title="Appearance" description="Follows the OS while selected, or pick one to override it.">
          <SegmentedControl<Flavour>
            label="Appearance"
            on="overlay"
            value={display.flavour}
            options={FLAVOUR_CHOICES}
            onChange={(flavour) => actions.setDisplay({ flavour })}
          />
        </SettingsSection>
        <SettingsSection title="Text size" description="Scales the whole interface, not just the type.">
          <SegmentedControl<string>
            label="Text size"
            on="overlay"
            value={String(display.text_scale)}
            options={TEXT_SCALES.map((s) => ({ value: String(s), label: TEXT_SCALE_LABELS[s] }))}
            onChange={(v) => actions.setDisplay({ text_scale: Number(v) })}
          />
        </SettingsSection>
        <SettingsSection
          title="Editor"
          description="Opens a service's folder. Detected automatically, or set your own."
        >
          <span id={editorLabel} className="sr-only">
            Editor
          </span>
          <select
            id="settings-editor"
            aria-labelledby={editorLabel}
            className={textFieldLook}
            disabled={detected === null}
            value={detected === null ? "scanning" : selected}
            onChange={(e) => {
              const picked = e.target.value;
              setOtherMode(picked === EDITOR_OTHER);
              actions.setDisplay({ editor: picked === EDITOR_OTHER ? "" : picked });
            }}
          >
            {detected === null ? (
              <option value="scanning">Scanning…</option>
            ) : (
              <>
                {editor === "" && <option value="">No editor set</option>}
                {detected.map((e) => (
                  <option key={e.command} value={e.command}>
                    {e.name}
                  </option>
                ))}
                <option value={EDITOR_OTHER}>Other…</option>
              </>
            )}
          </select>
          {selected === EDITOR_OTHER && (
            <>
              <label htmlFor="settings-editor-other" className="sr-only">
                Command name
              </label>
              <input
                id="settings-editor-other"
                className={`${textFieldLook} font-mono`}
                placeholder="e.g. nvim"
                value={editor}
                onChange={(e) => actions.setDisplay({ editor: e.target.value })}
              />
              {editor !== "" && !isCommandName(editor) && (
                <p className="text-label text-crashed">{`"${editor}" is not a command name — one word, no shell characters.`}</p>
              )}
            </>
          )}
        </SettingsSection>
        <SettingsSection title="Language" description="Changes the app's own text. Nothing reads this yet.">
          <SegmentedControl<string>
            label="Language"
            on="overlay"
            value={display.language}
            options={LANGUAGES}
            onChange={(language) => actions.setDisplay({ language })}
          />
        </SettingsSection>
        <SettingsSection
          title="Updates"
          description="Update downloads the new version, saves changes, and restarts Harbrine."
        >
          <UpdatesSection editingCommand={selected === EDITOR_OTHER} />
        </SettingsSection>
      </div>
    </Dialog>
  );
}

/** The version, the update button and what the current update state means. */
function UpdatesSection({ editingCommand }: { editingCommand: boolean }) {
  const version = useApp((s) => s.appVersion);
  const update = useApp((s) => s.update);
  const commandError = useApp((s) => s.updateCommandError);
  const impact = useApp(restartImpactText);
  // "Check" stands for the long "Check for updates"; a failed check keeps
  // its "Retry check".
  const { status, label, action } = updateLabels(update);
  const guarded = useFinishBlocked(action === "finish", true);
  const blocked = action === "finish" && (editingCommand || guarded);
  return (
    <>
      <div className="flex min-h-7 items-center gap-3">
        <p className="min-w-0 flex-1 text-body text-fg">{`Current version · ${version ?? "Unavailable"}`}</p>
        {action !== null && (
          <button
            type="button"
            className={looks.secondary("overlay")}
            data-kind="update"
            data-effect="changes something here"
            disabled={blocked}
            onClick={() => runUpdateAction(action)}
          >
            {label === "Check for updates" ? "Check" : label}
          </button>
        )}
      </div>
      {update.kind !== "idle" && update.kind !== "up-to-date" && (
        <p role="status" className="text-body text-fg-secondary">
          {status}
        </p>
      )}
      {commandError && <p className="text-label text-crashed">{COMMAND_ERROR}</p>}
      {(action === "download" || action === "finish") && <p className="text-label text-fg-secondary">{impact}</p>}
      {blocked && <p className="text-label text-fg">{FINISH_BLOCKED}</p>}
    </>
  );
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const ctrl = usesCtrlKey();
  const sections = [...new Set(SHORTCUTS.map((s) => s.section))];
  return (
    <Dialog
      title="Keyboard shortcuts"
      onClose={onClose}
      width={105}
      help="Each one acts on the tab you are looking at. There is no way to change them yet."
    >
      <div className="flex flex-col gap-4">
        {sections.map((section) => (
          <section key={section} aria-label={section}>
            <h3 className="mb-1 text-label-micro uppercase tracking-label-micro text-fg-secondary">{section}</h3>
            <ul className="flex flex-col">
              {SHORTCUTS.filter((s) => s.section === section).map((s) => (
                <li key={s.id} className="flex items-center gap-3 border-b border-edge py-1.5 last:border-b-0">
                  <span className="min-w-0 flex-1 truncate text-body text-fg">{s.name}</span>
                  <kbd className="rounded-box border border-edge-strong px-1.5 py-0.5 font-mono text-label tabular-nums text-fg">
                    {ctrl ? s.other : s.mac}
                  </kbd>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
