// Slots that the next page issue fills in place: each keeps its callbacks and
// its place in the layout, and draws only what the root needs to be usable.
import { useState, type ReactNode } from "react";
import { actions, useApp } from "../store";
import type { Project, Service } from "../types";
import { Dialog } from "../ui/Dialog";
import { fieldLabelLook, looks, textFieldLook } from "../ui/controls";
import { LinksEditor } from "../ui/links";
import type { BannerPreset } from "../model";

/** The banner variables of a preset, for an element painting a banner. */
export const bannerVars = (preset: BannerPreset) => ({
  ["--banner-1" as string]: `var(--banner-${preset}-1)`,
  ["--banner-2" as string]: `var(--banner-${preset}-2)`,
  ["--banner-3" as string]: `var(--banner-${preset}-3)`,
  ["--banner-4" as string]: `var(--banner-${preset}-4)`,
});

/** Update slot in the title bar. */
export function UpdateSlot() {
  return <div className="updater-slot" data-slot="update" />;
}

function NameForm({ title, initial, submitLabel, onSubmit, onClose, onDelete, links }: {
  title: string; initial: string; submitLabel: string; onSubmit: (name: string) => void; onClose: () => void; onDelete?: () => void; links?: ReactNode;
}) {
  const [name, setName] = useState(initial);
  return (
    <Dialog title={title} onClose={onClose} width={120}>
      <label htmlFor="project-name" className={fieldLabelLook("overlay")}>Name</label>
      <input id="project-name" className={textFieldLook} value={name} onChange={(e) => setName(e.target.value)} autoFocus />
      {links && <div className="mt-4">{links}</div>}
      <div className="mt-4 flex justify-end gap-2">
        {onDelete && (
          <button type="button" className={`${looks.destructive("overlay")} mr-auto`} onClick={onDelete}>Delete</button>
        )}
        <button type="button" className={looks.primary("overlay")} disabled={name.trim() === ""} onClick={() => onSubmit(name.trim())}>
          {submitLabel}
        </button>
      </div>
    </Dialog>
  );
}

/** Project editor: "Create project" and "Edit project". */
export function ProjectEditor(props:
  | { mode: "create"; initialName: string; onCreate: (fields: Partial<Project>) => void; onClose: () => void }
  | { mode: "edit"; project: Project; onSave: (changes: Partial<Project>) => void; onDelete: () => void; onClose: () => void }) {
  // Link changes save at once, so the list follows the store.
  const editedId = props.mode === "edit" ? props.project.id : null;
  const liveLinks = useApp((s) => s.projects.find((p) => p.id === editedId)?.links);
  if (props.mode === "create")
    return <NameForm title="Create project" initial={props.initialName} submitLabel="Create" onSubmit={(name) => props.onCreate({ name })} onClose={props.onClose} />;
  const { project } = props;
  return (
    <NameForm
      links={
        <LinksEditor
          links={liveLinks ?? project.links}
          onAdd={(link) => actions.addLink(project.id, link)}
          onUpdate={(link) => actions.updateLink(project.id, link)}
          onRemove={(id) => actions.removeLink(project.id, id)}
        />
      }
      title="Edit project"
      initial={props.project.name}
      submitLabel="Save"
      onSubmit={(name) => props.onSave({ name })}
      onClose={props.onClose}
      onDelete={props.onDelete}
    />
  );
}

/** Service editor: create and edit. */
export function ServiceEditor(props: {
  projectId: string;
  request: { mode: "create"; prefill?: Partial<Service> } | { mode: "edit"; service: Service };
  onClose: () => void;
  onDelete: (service: Service) => void;
}) {
  const start = props.request.mode === "edit" ? props.request.service : { name: "", path: "", command: "", ...props.request.prefill };
  const [draft, setDraft] = useState({ name: start.name ?? "", path: start.path ?? "", command: start.command ?? "" });
  const field = (key: keyof typeof draft, label: string) => (
    <div className="mb-3">
      <label htmlFor={`service-${key}`} className={fieldLabelLook("overlay")}>{label}</label>
      <input id={`service-${key}`} className={textFieldLook} value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
    </div>
  );
  const save = () => {
    const ok =
      props.request.mode === "edit"
        ? actions.updateService({ ...props.request.service, ...draft })
        : actions.addService({ project_id: props.projectId, readiness: null, ...draft });
    if (ok) props.onClose();
  };
  return (
    <Dialog title={props.request.mode === "edit" ? "Edit service" : "Add service"} onClose={props.onClose} width={140}>
      {field("name", "Name")}
      {field("path", "Folder")}
      {field("command", "Command")}
      <div className="mt-4 flex justify-end gap-2">
        {props.request.mode === "edit" && (
          <button type="button" className={`${looks.destructive("overlay")} mr-auto`} onClick={() => props.request.mode === "edit" && props.onDelete(props.request.service)}>
            Delete
          </button>
        )}
        <button type="button" className={looks.primary("overlay")} disabled={draft.name.trim() === ""} onClick={save}>
          Save
        </button>
      </div>
    </Dialog>
  );
}
