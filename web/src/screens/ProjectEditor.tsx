// The project editor: creates a project with its logo, links and the services
// found one level inside a folder, or edits one.
import { useId, useState, type FormEvent } from "react";
import { BackendApi, errorText } from "../bridge";
import { BANNER_PRESETS, bannerOf, type BannerPreset } from "../model";
import { actions, useApp } from "../store";
import type { ProjectLink } from "../types";
import { BannerPicker, BannerPreview } from "../ui/banner";
import { Dialog, FieldHeading } from "../ui/Dialog";
import { Checkbox, fieldLabelLook, looks, textFieldLook } from "../ui/controls";
import { LinksEditor } from "../ui/links";
import { ProjectLogo, monogram } from "../ui/logo";

export type ServiceSuggestion = { name: string; path: string; suggestion: string | null };
export type ProjectFields = { name: string; description: string; banner: BannerPreset };

const LOGO_HELP =
  "PNG, JPEG, GIF, WebP or SVG. Copied into Harbrine’s own folder so moving the original does not break it. Without one the project draws its initials.";
const logoSize = (px: number) => `calc(${px}px * var(--text-scale))`;

export function ProjectEditorDialog({
  title,
  projectId,
  initialName = "",
  initialDescription = "",
  initialBanner = BANNER_PRESETS[0].id,
  onCreate,
  onSave,
  onDelete,
  onClose,
  storeProjectLogo = BackendApi.storeProjectLogo,
  pickImage = BackendApi.pickImage,
  pickDirectory = BackendApi.pickDirectory,
  scanServices = BackendApi.scanServices,
}: {
  title: string;
  projectId?: string;
  initialName?: string;
  initialDescription?: string;
  initialBanner?: string;
  onCreate?: (fields: ProjectFields) => string;
  onSave?: (fields: ProjectFields) => void;
  onDelete?: () => void;
  onClose: () => void;
  storeProjectLogo?: (projectId: string, sourcePath: string) => Promise<string>;
  pickImage?: () => Promise<string | null>;
  pickDirectory?: (defaultPath?: string) => Promise<string | null>;
  scanServices?: (path: string) => Promise<unknown[]>;
}) {
  const creating = projectId === undefined;
  const project = useApp((s) => (projectId === undefined ? undefined : s.projects.find((p) => p.id === projectId)));
  const [name, setName] = useState(initialName);
  const [description, setDescription] = useState(initialDescription);
  const [banner, setBanner] = useState<BannerPreset>(bannerOf({ banner: initialBanner }));
  const [logoError, setLogoError] = useState<string | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const [links, setLinks] = useState<ProjectLink[]>([]);
  const [folder, setFolder] = useState<string | null>(null);
  const [scan, setScan] = useState<ServiceSuggestion[] | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [created, setCreated] = useState(false);
  const bannerLabel = useId();
  const trimmed = name.trim();

  const fields = (): ProjectFields => ({ name: trimmed, description: description.trim(), banner });

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (trimmed === "" || busy || created) return;
    if (!creating) {
      onSave?.(fields());
      onClose();
      return;
    }
    if (!onCreate) return;
    setBusy(true);
    const id = onCreate(fields());
    let logoFailed = false;
    if (image !== null) {
      try {
        actions.updateProject(id, { logo: await storeProjectLogo(id, image) });
      } catch (error) {
        setLogoError(errorText(error));
        logoFailed = true;
      }
    }
    for (const link of links) actions.addLink(id, { label: link.label, url: link.url });
    for (const suggestion of scan ?? [])
      if (checked.has(suggestion.path))
        actions.addService({
          project_id: id,
          name: suggestion.name,
          path: suggestion.path,
          command: suggestion.suggestion ?? "",
          readiness: null,
        });
    setCreated(true);
    setBusy(false);
    // The project exists already: a failed logo copy leaves only Close.
    if (!logoFailed) onClose();
  };

  const chooseImage = async () => {
    try {
      const picked = await pickImage();
      if (picked === null) return;
      setLogoError(null);
      if (creating) {
        setImage(picked);
        return;
      }
      if (!projectId) return;
      actions.updateProject(projectId, { logo: await storeProjectLogo(projectId, picked) });
    } catch (error) {
      setLogoError(errorText(error));
    }
  };
  const removeLogo = () => {
    setLogoError(null);
    if (creating) setImage(null);
    else if (projectId) actions.updateProject(projectId, { logo: null });
  };

  const browse = async () => {
    let chosen: string | null;
    try {
      chosen = await pickDirectory(folder ?? undefined);
    } catch (error) {
      console.error("pick folder:", error);
      return;
    }
    if (!chosen) return;
    setFolder(chosen);
    try {
      const found = (await scanServices(chosen)) as ServiceSuggestion[];
      setScan(found);
      setScanError(null);
      setChecked(new Set(found.filter((s) => s.suggestion).map((s) => s.path)));
    } catch (error) {
      setScan(null);
      setChecked(new Set());
      setScanError(errorText(error));
    }
  };
  const toggle = (path: string, on: boolean) => {
    const next = new Set(checked);
    if (on) next.add(path);
    else next.delete(path);
    setChecked(next);
  };

  const logoButtons = (has: boolean) => (
    <div className="flex flex-wrap gap-2">
      <button type="button" className={looks.secondary("overlay")} onClick={() => void chooseImage()}>
        {has ? "Replace" : "Choose"}
      </button>
      {has && (
        <button type="button" className={looks.secondary("overlay")} onClick={removeLogo}>
          Remove
        </button>
      )}
    </div>
  );
  const error = (text: string | null) =>
    text !== null && (
      <p role="alert" className="text-label text-crashed">
        {text}
      </p>
    );
  const exists = creating || project !== undefined;

  return (
    <Dialog title={title} onClose={onClose} width={160}>
      <form onSubmit={(e) => void submit(e)}>
        <fieldset disabled={busy || created} className="flex min-w-0 flex-col gap-4">
          {creating && (
            <div>
              <span className={fieldLabelLook("overlay")}>Header preview</span>
              <BannerPreview preset={banner} name={trimmed === "" ? "Untitled" : trimmed} monogram={monogram(name)} />
            </div>
          )}
          <div className="flex gap-4">
            {creating && (
              <div className="flex shrink-0 flex-col items-start gap-2">
                <ProjectLogo project={{ name, logo: null }} size={logoSize(56)} ratio={0.42} />
                {logoButtons(image !== null)}
              </div>
            )}
            <div className="flex min-w-0 flex-1 flex-col gap-3">
              <div>
                <label htmlFor="project-name" className={fieldLabelLook("overlay")}>
                  Project name
                </label>
                <input
                  id="project-name"
                  autoFocus
                  className={textFieldLook}
                  value={name}
                  placeholder="e.g. Lanternfish"
                  autoComplete="off"
                  onChange={(e) => setName(e.target.value)}
                  onKeyDown={(e) => {
                    // Creating takes more than a name; Enter here must not create by accident.
                    if (creating && e.key === "Enter") e.preventDefault();
                  }}
                />
              </div>
              <div>
                <span id={bannerLabel} className={fieldLabelLook("overlay")}>
                  Banner
                </span>
                <BannerPicker value={banner} onChange={setBanner} labelId={bannerLabel} />
              </div>
            </div>
          </div>
          {creating && error(logoError)}
          {exists && (
            <div>
              <FieldHeading
                title="Description"
                htmlFor="project-description"
                help="One line, under the project name in its header and Home card. Leave it empty to hide it."
              />
              <input
                id="project-description"
                className={textFieldLook}
                value={description}
                placeholder="e.g. the desktop app and its harness"
                autoComplete="off"
                onChange={(e) => setDescription(e.target.value)}
              />
            </div>
          )}
          {!creating && project && (
            <div className="flex flex-col gap-2">
              <FieldHeading title="Logo" help={LOGO_HELP} />
              <div className="flex items-center gap-3">
                <ProjectLogo project={project} size={logoSize(40)} ratio={0.42} />
                {logoButtons(Boolean(project.logo))}
              </div>
              {error(logoError)}
            </div>
          )}
          {creating ? (
            <LinksEditor
              startOpen
              links={links}
              onAdd={(link) => setLinks((l) => [...l, { ...link, id: crypto.randomUUID() }])}
              onUpdate={(link) => setLinks((l) => l.map((x) => (x.id === link.id ? link : x)))}
              onRemove={(id) => setLinks((l) => l.filter((x) => x.id !== id))}
            />
          ) : (
            project && (
              <LinksEditor
                links={project.links}
                onAdd={(link) => actions.addLink(project.id, link)}
                onUpdate={(link) => actions.updateLink(project.id, link)}
                onRemove={(id) => actions.removeLink(project.id, id)}
              />
            )
          )}
          {creating && (
            <div className="flex flex-col gap-2 border-t border-edge pt-4">
              <FieldHeading
                title="Add services"
                htmlFor="project-scan-folder"
                help="Optional. Choose a folder and Harbrine looks one level inside for Cargo.toml or package.json to add recognised services."
              />
              <div className="flex gap-2">
                <input
                  id="project-scan-folder"
                  readOnly
                  className={`${textFieldLook} font-mono text-body`}
                  value={folder ?? ""}
                  placeholder="No folder chosen"
                />
                <button type="button" className={looks.secondary("overlay")} onClick={() => void browse()}>
                  Browse
                </button>
              </div>
              {scanError !== null ? (
                <p role="alert" className="text-label text-crashed">
                  {scanError}
                </p>
              ) : scan === null ? null : scan.length === 0 ? (
                <p className="text-label text-fg-secondary">Nothing recognised one level inside this folder.</p>
              ) : (
                <div
                  data-scan-list=""
                  className="overflow-y-auto"
                  style={{ maxHeight: "calc(6 * (var(--line-body) + var(--line-label) + 2px))" }}
                >
                  {scan.map((s) => (
                    <Checkbox
                      key={s.path}
                      label={s.name}
                      hint={s.suggestion ?? "no command guessed"}
                      checked={checked.has(s.path)}
                      onChange={(on) => toggle(s.path, on)}
                    />
                  ))}
                </div>
              )}
            </div>
          )}
        </fieldset>
        <div className="mt-4 flex items-center justify-end gap-2">
          {onDelete && !created && (
            <button type="button" className={`${looks.destructive("overlay")} mr-auto`} onClick={onDelete}>
              Delete project
            </button>
          )}
          {created ? (
            <button type="button" className={looks.secondary("overlay")} onClick={onClose}>
              Close
            </button>
          ) : (
            <>
              <button type="button" className={looks.secondary("overlay")} onClick={onClose}>
                Cancel
              </button>
              <button type="submit" className={looks.primary("overlay")} disabled={trimmed === "" || busy}>
                {creating ? "Create project" : "Save"}
              </button>
            </>
          )}
        </div>
      </form>
    </Dialog>
  );
}
