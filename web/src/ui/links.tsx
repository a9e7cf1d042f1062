// A project's links: the URL rule, the stored label, and their editors.
import { useState } from "react";
import type { ProjectLink } from "../types";
import { FieldHeading } from "./Dialog";
import { looks, textFieldLook } from "./controls";

export function validateLinkUrl(text: string): string | null {
  const url = text.trim();
  if (url === "") return "A link needs a URL.";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "That is not a URL. It needs a scheme — try https:// in front of it.";
  }
  const scheme = parsed.protocol.replace(/:$/, "");
  if (scheme !== "http" && scheme !== "https")
    return `Only http and https links open from here — this one is ${scheme}.`;
  return null;
}

export function linkLabel(label: string, url: string): string {
  const named = label.trim();
  if (named !== "") return named;
  const trimmed = url.trim();
  try {
    return new URL(trimmed).host || trimmed;
  } catch {
    return trimmed;
  }
}

export function LinkEditor({
  link,
  onSave,
  onCancel,
  onRemove,
  focusUrl = true,
}: {
  link?: ProjectLink;
  onSave: (fields: Omit<ProjectLink, "id">) => void;
  onCancel: () => void;
  onRemove?: () => void;
  focusUrl?: boolean;
}) {
  const [url, setUrl] = useState(link?.url ?? "");
  const [label, setLabel] = useState(link?.label ?? "");
  const [error, setError] = useState<string | null>(null);
  const id = link?.id ?? "new";
  const save = () => {
    const problem = validateLinkUrl(url);
    setError(problem);
    if (!problem) onSave({ url: url.trim(), label: linkLabel(label, url) });
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    }
  };
  return (
    <div data-link-editor={id} className="flex flex-col gap-1.5 rounded-box border border-accent-line bg-panel p-2">
      <FieldHeading
        title="Link URL"
        htmlFor={`link-url-${id}`}
        help="Opens in your browser. Only http and https links are supported."
      />
      <input
        id={`link-url-${id}`}
        className={`${textFieldLook} font-mono text-body`}
        value={url}
        placeholder="https://docs.example.com"
        aria-invalid={error ? true : undefined}
        autoFocus={focusUrl}
        onChange={(e) => setUrl(e.target.value)}
        onKeyDown={onKey}
      />
      <FieldHeading
        title="Link label"
        htmlFor={`link-label-${id}`}
        help="Leave empty to use the site’s host as the label."
      />
      <input
        id={`link-label-${id}`}
        className={textFieldLook}
        value={label}
        placeholder={url.trim() === "" ? "e.g. Docs" : linkLabel("", url)}
        onChange={(e) => setLabel(e.target.value)}
        onKeyDown={onKey}
      />
      {error && (
        <p role="alert" className="text-label text-crashed">
          {error}
        </p>
      )}
      <div className="flex gap-2 pt-1">
        <button type="button" className={looks.primary("raised")} onClick={save}>
          {link ? "Save link" : "Add link"}
        </button>
        <button type="button" className={looks.secondary("raised")} onClick={onCancel}>
          Cancel
        </button>
        {onRemove && (
          <button type="button" className={`${looks.secondary("raised")} ml-auto`} onClick={onRemove}>
            Remove
          </button>
        )}
      </div>
    </div>
  );
}

export function LinksEditor({
  links,
  onAdd,
  onUpdate,
  onRemove,
  startOpen = false,
}: {
  links: ProjectLink[];
  onAdd: (fields: Omit<ProjectLink, "id">) => void;
  onUpdate: (link: ProjectLink) => void;
  onRemove: (id: string) => void;
  startOpen?: boolean;
}) {
  const [editing, setEditingState] = useState<string | null>(startOpen ? "new" : null);
  // A form that opens with its dialog leaves the focus to the dialog's own
  // first field; one the user opens takes it.
  const [userOpened, setUserOpened] = useState(false);
  const setEditing = (id: string | null) => {
    setUserOpened(true);
    setEditingState(id);
  };
  const done = () => setEditing(null);
  return (
    <div data-links-editor="">
      <FieldHeading title="Links" help="Links appear under the project’s name, in the order you add them." />
      {links.length === 0 && editing !== "new" && <p className="text-label text-fg-secondary">None yet.</p>}
      {links.length > 0 && (
        <ul className="mb-2 divide-y divide-edge rounded-box border border-edge bg-panel">
          {links.map((link) => (
            <li key={link.id} className="p-2">
              {editing === link.id ? (
                <LinkEditor
                  link={link}
                  onSave={(fields) => {
                    onUpdate({ ...fields, id: link.id });
                    done();
                  }}
                  onCancel={done}
                  onRemove={() => {
                    onRemove(link.id);
                    done();
                  }}
                />
              ) : (
                <div className="flex items-center gap-2">
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-body text-fg">{link.label}</p>
                    <p className="truncate font-mono text-label text-fg-dim">{link.url}</p>
                  </div>
                  <button
                    type="button"
                    className={looks.secondary("raised")}
                    aria-label={`Edit ${link.label}`}
                    onClick={() => setEditing(link.id)}
                  >
                    Edit
                  </button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
      {editing === "new" ? (
        <LinkEditor
          focusUrl={userOpened}
          onSave={(fields) => {
            onAdd(fields);
            done();
          }}
          onCancel={done}
        />
      ) : (
        <button type="button" className={`${looks.secondary("overlay")} mt-1`} onClick={() => setEditing("new")}>
          Add link
        </button>
      )}
    </div>
  );
}
