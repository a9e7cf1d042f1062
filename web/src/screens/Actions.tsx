// A project's actions: buttons in named groups, an arranging mode that renames
// groups and moves actions between them (by dragging or through a menu), and
// the editor of one action.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useLatest } from "../latest";
import { BackendApi } from "../bridge";
import { actionGroupsOf, collapsedKey, groupOfAction } from "../model";
import { actions, useApp } from "../store";
import type { ActionGroup, Project, ProjectAction } from "../types";
import { ACTION_ICONS, ICONS, Icon, type IconName } from "../ui/icons";
import { Checkbox, DisclosureToggle, looks, textFieldLook } from "../ui/controls";
import { Dialog, FieldHeading, MenuItem, PopoverMenu, useOutsidePress } from "../ui/Dialog";

export const DRAG_THRESHOLD = 4;
const EDGE_REACH = 48;
const EDGE_STEP = 12;

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

/** The default group first, then the others by name (Build 2 before build 10). */
export function sortActionGroups(groups: ActionGroup[]): ActionGroup[] {
  const rest = groups.filter((g) => g.id !== "default").sort((a, b) => collator.compare(a.name, b.name));
  const first = groups.filter((g) => g.id === "default");
  return [...first, ...rest];
}

const isIcon = (name: string): name is IconName => Object.hasOwn(ICONS, name);

export function ActionIcon({ icon }: { icon: string }) {
  if (icon === "") return null;
  return <Icon name={isIcon(icon) ? icon : "term"} />;
}

/** Where a drag ended: a new group, another group, or nowhere. */
export function dropTargetAt(x: number, y: number): { kind: "new" } | { kind: "group"; id: string } | null {
  const under = document.elementsFromPoint?.(x, y) ?? [];
  if (under.some((el) => el.closest("[data-drop-new]"))) return { kind: "new" };
  for (const el of under) {
    const group = el.closest<HTMLElement>("[data-drop-group]");
    if (group) return { kind: "group", id: group.dataset.dropGroup! };
  }
  return null;
}

// While dragging, the scroll area under the pointer scrolls at its edges.
function scrollAtEdges(from: Element, y: number): void {
  const area = from.closest(".overflow-y-scroll");
  if (!area) return;
  const box = area.getBoundingClientRect();
  if (y - box.top < EDGE_REACH) area.scrollTop -= EDGE_STEP;
  else if (box.bottom - y < EDGE_REACH) area.scrollTop += EDGE_STEP;
}

type Drag = { onStart: (id: string) => void; onEnd: (id: string, x: number, y: number) => void };

function useChipDrag(actionId: string, enabled: boolean, drag: Drag) {
  const dragged = useRef(false);
  const cleanup = useRef<(() => void) | null>(null);
  useEffect(() => () => cleanup.current?.(), []);
  const onPointerDown = (e: ReactPointerEvent<HTMLButtonElement>) => {
    if (!enabled || e.button !== 0) return;
    const chip = e.currentTarget;
    const startX = e.clientX;
    const startY = e.clientY;
    let ghost: HTMLElement | null = null;
    dragged.current = false;
    const move = (ev: PointerEvent) => {
      if (!ghost) {
        if (Math.hypot(ev.clientX - startX, ev.clientY - startY) < DRAG_THRESHOLD) return;
        dragged.current = true;
        ghost = chip.cloneNode(true) as HTMLElement;
        ghost.removeAttribute("id");
        ghost.setAttribute("aria-hidden", "true");
        ghost.setAttribute("data-drag-ghost", "");
        Object.assign(ghost.style, {
          position: "fixed",
          left: "0",
          top: "0",
          margin: "0",
          opacity: "0.9",
          zIndex: "1000",
          pointerEvents: "none",
        });
        document.body.appendChild(ghost);
        drag.onStart(actionId);
      }
      ghost.style.transform = `translate(${ev.clientX + 10}px, ${ev.clientY + 12}px)`;
      scrollAtEdges(chip, ev.clientY);
    };
    const end = (ev: PointerEvent) => {
      stop();
      if (dragged.current) drag.onEnd(actionId, ev.clientX, ev.clientY);
    };
    const stop = () => {
      ghost?.remove();
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      cleanup.current = null;
    };
    cleanup.current?.();
    cleanup.current = stop;
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
  };
  // A press that became a drag is not also a click.
  const consumeDrag = () => {
    const was = dragged.current;
    dragged.current = false;
    return was;
  };
  return { onPointerDown, consumeDrag };
}

function ActionChip({
  action,
  arranging,
  running,
  otherGroups,
  onRun,
  onEdit,
  onMove,
  onNewGroup,
  drag,
}: {
  action: ProjectAction;
  arranging: boolean;
  running: boolean;
  otherGroups: ActionGroup[];
  onRun: () => void;
  onEdit: () => void;
  onMove: (groupId: string) => void;
  onNewGroup: () => void;
  drag: Drag;
}) {
  const { onPointerDown, consumeDrag } = useChipDrag(action.id, arranging, drag);
  const [menu, setMenu] = useState(false);
  const wrap = useRef<HTMLSpanElement>(null);
  useOutsidePress(wrap, menu, () => setMenu(false));
  // The menu lives only while arranging; the next arranging starts with it shut.
  if (!arranging && menu) setMenu(false);
  const chip = (
    <button
      type="button"
      data-action-chip={action.id}
      className={`${looks.secondary("raised")} max-w-full touch-none ${arranging ? "border-dashed" : ""}`}
      title={`$ ${action.command}`}
      disabled={!arranging && running}
      {...(arranging ? { "data-dashed": "arranging-chip" } : {})}
      onPointerDown={onPointerDown}
      onClick={() => {
        if (consumeDrag()) return;
        if (arranging) onEdit();
        else onRun();
      }}
    >
      <ActionIcon icon={action.icon} />
      <span className="truncate">{action.name}</span>
    </button>
  );
  if (!arranging) return chip;
  const label = `Move ${action.name} to a group`;
  return (
    <span ref={wrap} className="relative inline-flex max-w-full items-center gap-1">
      {chip}
      <button
        type="button"
        className={looks.compact("raised")}
        aria-label={label}
        aria-expanded={menu}
        onClick={() => setMenu(!menu)}
      >
        Move
      </button>
      {menu && (
        <PopoverMenu align="right" label={label} onClose={() => setMenu(false)}>
          {otherGroups.map((g) => (
            <MenuItem
              key={g.id}
              label={g.name}
              onClick={() => {
                setMenu(false);
                onMove(g.id);
              }}
            />
          ))}
          <MenuItem
            label="New group"
            onClick={() => {
              setMenu(false);
              onNewGroup();
            }}
          />
        </PopoverMenu>
      )}
    </span>
  );
}

function AddActionButton({ arranging, onAdd }: { arranging: boolean; onAdd: () => void }) {
  return arranging ? (
    <button type="button" className={looks.secondary("raised")} onClick={onAdd}>
      <Icon name="plus" />
      Add action
    </button>
  ) : (
    <button type="button" data-dashed="make-one" className={`${looks.quiet("raised")} border-dashed`} onClick={onAdd}>
      <Icon name="plus" />
      Add action
    </button>
  );
}

/** The name field of a group being renamed. */
function GroupNameField({ initial, onFinish }: { initial: string; onFinish: (text: string) => void }) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const finish = (value: string) => {
    if (done.current) return;
    done.current = true;
    onFinish(value);
  };
  return (
    <input
      aria-label="Group name"
      className={`${textFieldLook} w-40 py-0.5 text-body`}
      value={text}
      ref={(el) => {
        if (el && !el.dataset.opened) {
          el.dataset.opened = "true";
          el.focus();
          el.select();
        }
      }}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          finish(text);
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          finish(initial);
        }
      }}
      onBlur={() => finish(text)}
    />
  );
}

function ActionGroupBox({
  project,
  group,
  groups,
  shut,
  arranging,
  renaming,
  draggedId,
  onToggle,
  onArrange,
  onRename,
  onRenamed,
  onAdd,
  onEdit,
  onRun,
  onMove,
  onNewGroup,
  drag,
}: {
  project: Project;
  group: ActionGroup;
  groups: ActionGroup[];
  shut: boolean;
  arranging: boolean;
  renaming: boolean;
  draggedId: string | null;
  onToggle: () => void;
  onArrange: () => void;
  onRename: () => void;
  onRenamed: (text: string) => void;
  onAdd: () => void;
  onEdit: (a: ProjectAction) => void;
  onRun: (a: ProjectAction) => void;
  onMove: (a: ProjectAction, groupId: string) => void;
  onNewGroup: (a: ProjectAction) => void;
  drag: Drag;
}) {
  const runs = useApp((s) => s.actionRuns);
  const mine = project.actions.filter((a) => groupOfAction(project, a) === group.id);
  const others = groups.filter((g) => g.id !== group.id);
  return (
    <section
      data-action-group={group.id}
      data-drop-group={group.id}
      {...(shut ? { "data-shut": "" } : {})}
      {...(arranging ? { "data-arranging": "" } : {})}
      aria-label={group.name}
      className={`flex min-w-0 max-w-full flex-col gap-2 rounded-box border p-2 ${arranging ? "border-accent" : "border-edge"} ${shut ? "bg-shell" : "bg-panel"}`}
    >
      <div className="flex min-w-0 items-center gap-1.5">
        <DisclosureToggle expanded={!shut} onToggle={onToggle} label={group.name} />
        {renaming ? (
          <GroupNameField initial={group.name} onFinish={onRenamed} />
        ) : arranging ? (
          <button
            type="button"
            className="truncate rounded-box px-1 text-body font-semibold text-fg hover:bg-highlight-chrome"
            title={`Rename ${group.name}`}
            onClick={onRename}
          >
            {group.name}
          </button>
        ) : (
          <span className="truncate px-1 text-body font-semibold text-fg">{group.name}</span>
        )}
        <span className="text-label tabular-nums text-fg-dim">{mine.length}</span>
        {!shut && (
          <button
            type="button"
            className={`${looks.icon("raised")} ml-auto ${arranging ? "bg-highlight-chrome text-fg" : ""}`}
            aria-pressed={arranging}
            title={arranging ? `Stop arranging ${group.name}` : `Arrange ${group.name}`}
            aria-label={arranging ? `Stop arranging ${group.name}` : `Arrange ${group.name}`}
            onClick={onArrange}
          >
            <Icon name="edit" />
          </button>
        )}
      </div>
      {!shut && (
        <div className="flex flex-wrap items-center gap-1.5">
          {mine.map((a) => (
            <span key={a.id} className={`inline-flex max-w-full ${draggedId === a.id ? "opacity-35" : ""}`}>
              <ActionChip
                action={a}
                arranging={arranging}
                running={runs[a.id]?.running === true}
                otherGroups={others}
                onRun={() => onRun(a)}
                onEdit={() => onEdit(a)}
                onMove={(g) => onMove(a, g)}
                onNewGroup={() => onNewGroup(a)}
                drag={drag}
              />
            </span>
          ))}
          <AddActionButton arranging={arranging} onAdd={onAdd} />
        </div>
      )}
    </section>
  );
}

export function ActionsPanel({
  project,
  onAdd,
  onEdit,
  onRun,
}: {
  project: Project;
  onAdd: (groupId: string) => void;
  onEdit: (a: ProjectAction) => void;
  onRun: (a: ProjectAction) => void;
}) {
  const [arranging, setArranging] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [dragged, setDragged] = useState<string | null>(null);
  const dropRef = useRef<HTMLDivElement>(null);
  const groups = sortActionGroups(actionGroupsOf(project));
  const latest = useLatest(project);

  const stopArranging = () => {
    setArranging(null);
    setRenaming(null);
    actions.pruneEmptyActionGroups(latest.current.id);
  };
  const stopRef = useLatest(stopArranging);

  useEffect(() => {
    if (arranging === null) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const from = e.target as Element | null;
      if (from instanceof HTMLInputElement || from instanceof HTMLTextAreaElement) return;
      if (from?.closest?.('[role="group"][aria-label]')) return;
      stopRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [arranging, stopRef]);

  useEffect(() => {
    if (dragged === null) return;
    const frame = requestAnimationFrame(() => dropRef.current?.scrollIntoView?.({ block: "nearest" }));
    return () => cancelAnimationFrame(frame);
  }, [dragged]);

  const moveToNewGroup = (a: ProjectAction) => {
    const p = latest.current;
    const groupId = actions.addActionGroup(p.id, `Action ${actionGroupsOf(p).length + 1}`);
    actions.moveAction(p.id, a.id, groupId);
    setArranging(groupId);
    setRenaming(groupId);
  };
  const move = (a: ProjectAction, groupId: string) => actions.moveAction(latest.current.id, a.id, groupId);
  const drag: Drag = {
    onStart: setDragged,
    onEnd: (id, x, y) => {
      setDragged(null);
      const action = latest.current.actions.find((a) => a.id === id);
      if (!action) return;
      const target = dropTargetAt(x, y);
      if (target?.kind === "new") moveToNewGroup(action);
      else if (target?.kind === "group" && target.id !== groupOfAction(latest.current, action)) move(action, target.id);
    },
  };

  if (project.actions.length === 0)
    return (
      <div data-actions-panel="">
        <button
          type="button"
          data-dashed="make-one"
          className={`${looks.quiet("base")} border-dashed`}
          onClick={() => onAdd(groups[0].id)}
        >
          <Icon name="plus" />
          Add action
        </button>
      </div>
    );

  const isShut = (g: ActionGroup) => project.collapsed.includes(collapsedKey(g.id));
  const box = (g: ActionGroup) => (
    <ActionGroupBox
      key={g.id}
      project={project}
      group={g}
      groups={groups}
      shut={isShut(g)}
      arranging={arranging === g.id}
      renaming={renaming === g.id}
      draggedId={dragged}
      onToggle={() => {
        const collapsing = !isShut(g);
        actions.toggleCollapsed(project.id, collapsedKey(g.id));
        if (collapsing && arranging === g.id) stopArranging();
      }}
      onArrange={() => {
        if (arranging === g.id) stopArranging();
        else {
          setArranging(g.id);
          setRenaming(null);
        }
      }}
      onRename={() => setRenaming(g.id)}
      onRenamed={(text) => {
        if (text.trim() !== "") actions.renameActionGroup(project.id, g.id, text.trim());
        setRenaming(null);
      }}
      onAdd={() => onAdd(g.id)}
      onEdit={onEdit}
      onRun={onRun}
      onMove={move}
      onNewGroup={moveToNewGroup}
      drag={drag}
    />
  );
  const open = groups.filter((g) => !isShut(g));
  const shut = groups.filter(isShut);
  return (
    <div data-actions-panel="" className="flex flex-col gap-2">
      <div className="flex flex-wrap items-start gap-3">
        {open.map(box)}
        {dragged !== null && (
          <div
            ref={dropRef}
            data-drop-new=""
            data-dashed="drop-target"
            className="flex min-h-[calc(18*var(--pad-1))] items-center rounded-box border border-dashed border-accent-line px-4 text-body text-fg-secondary"
          >
            Drop here to make a group
          </div>
        )}
      </div>
      {shut.length > 0 && <div className="flex flex-wrap items-start gap-2">{shut.map(box)}</div>}
    </div>
  );
}

export function ActionEditorDialog({
  projectId,
  groupId,
  action,
  onClose,
  onDelete,
  pickFolder = BackendApi.pickDirectory,
}: {
  projectId: string;
  groupId: string;
  action?: ProjectAction;
  onClose: () => void;
  onDelete?: () => void;
  pickFolder?: (start?: string) => Promise<string | null>;
}) {
  const [name, setName] = useState(action?.name ?? "");
  const [command, setCommand] = useState(action?.command ?? "");
  const [path, setPath] = useState(action?.path ?? "");
  const [icon, setIcon] = useState(action?.icon ?? "");
  const [confirm, setConfirm] = useState(action?.confirm ?? false);
  const ready = name.trim() !== "" && command.trim() !== "";
  const save = () => {
    if (!ready) return;
    const fields = { name: name.trim(), command: command.trim(), path: path.trim(), icon, confirm };
    if (action) actions.updateAction(projectId, { ...action, ...fields });
    else actions.addAction(projectId, { ...fields, group_id: groupId });
    onClose();
  };
  const browse = async () => {
    try {
      const picked = await pickFolder(path.trim() || undefined);
      if (picked) setPath(picked);
    } catch (error) {
      console.error("pick folder:", error);
    }
  };
  const none = icon === "" || !isIcon(icon);
  return (
    <Dialog title={action ? "Edit action" : "Add action"} onClose={onClose} width={140}>
      <div className="flex flex-col gap-4">
        <div>
          <FieldHeading
            title="Name"
            htmlFor="action-name"
            help="The word on the button. Use sentence case and a verb phrase."
          />
          <input
            id="action-name"
            autoFocus
            className={textFieldLook}
            placeholder="e.g. Reset db"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
        <div>
          <FieldHeading
            title="Command"
            htmlFor="action-command"
            help="Run through $SHELL -lc, so PATH matches your terminal. Its output opens in a tab of its own."
          />
          <input
            id="action-command"
            className={`${textFieldLook} font-mono text-body`}
            placeholder="e.g. ./scripts/reset-db.sh --yes"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
        </div>
        <div>
          <FieldHeading
            title="Working directory"
            htmlFor="action-path"
            help="A project has no directory of its own, so an action names its own."
          />
          <div className="flex gap-2">
            <input
              id="action-path"
              className={`${textFieldLook} font-mono text-body`}
              placeholder="/absolute/path/to/repo"
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
            <button type="button" className={looks.secondary("overlay")} onClick={() => void browse()}>
              Browse
            </button>
          </div>
          <p className="mt-1 text-label text-fg-secondary">
            Left empty, the command runs wherever Harbrine was launched from.
          </p>
        </div>
        <div>
          <FieldHeading
            title="Icon"
            id="action-icon-label"
            help="Optional. An action with no icon keeps its word at every width; one with an icon drops to the icon alone when its row is too narrow for every word."
          />
          <div role="group" aria-labelledby="action-icon-label" className="flex flex-wrap gap-1.5">
            <button
              type="button"
              data-kind="swatch"
              data-recovers="Pick another icon"
              title="No icon"
              aria-pressed={none}
              className={looks.choice(none, "overlay")}
              onClick={() => setIcon("")}
            >
              None
            </button>
            {ACTION_ICONS.map((n) => (
              <button
                key={n}
                type="button"
                data-kind="swatch"
                data-recovers="Pick another icon"
                title={`Icon ${n}`}
                aria-label={`Icon ${n}`}
                aria-pressed={icon === n}
                className={looks.choice(icon === n, "overlay")}
                onClick={() => setIcon(n)}
              >
                <Icon name={n} />
              </button>
            ))}
          </div>
        </div>
        <Checkbox
          align="start"
          checked={confirm}
          onChange={setConfirm}
          label="Confirm before running"
          hint="Asks first, and requires the action's name to be typed. Harbrine cannot tell whether your command can be undone, so the flag you set is the whole of what it knows."
        />
        <div className="flex items-center justify-end gap-2">
          {action && onDelete && (
            <button type="button" className={`${looks.destructive("overlay")} mr-auto`} onClick={onDelete}>
              Delete action
            </button>
          )}
          <button type="button" className={looks.secondary("overlay")} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={looks.primary("overlay")} disabled={!ready} onClick={save}>
            {action ? "Save changes" : "Add action"}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export const runConfirmMessage = (a: ProjectAction) =>
  `This runs "${a.name}": $ ${a.command}${a.path ? ` in ${a.path}` : ""}. You marked it as needing confirmation, so Harbrine assumes it cannot be undone.`;
export const deleteConfirmMessage = (a: ProjectAction) =>
  `This deletes "${a.name}", which runs: $ ${a.command}. Nothing that it has already done is undone.`;
