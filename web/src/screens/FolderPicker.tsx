// The folder side panel: folders of services first, a lazily listed tree of
// the home folder, a search by name below it, and the system dialog.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { BackendApi } from "../bridge";
import { isFolderError } from "../model";
import { useApp } from "../store";
import type { Service } from "../types";
import { IconButton, SectionHeader } from "../ui/controls";
import { Icon } from "../ui/icons";

export type FolderEntry = { name: string; path: string; hasChildren: boolean; symlinkTarget: string | null };
export type FolderMatch = { name: string; parent: string; path: string };
export type FolderNode =
  | { state: "loading" }
  | { state: "ready"; entries: FolderEntry[] }
  | { state: "error"; kind: string };
export type KnownFolder = { path: string; name: string; owners: string };
export type TreeRow = { entry: FolderEntry; depth: number; node: FolderNode | undefined; open: boolean };

const HOME_FOLDER = "~";
/** Rows rendered beyond the viewport on each side. */
export const OVERSCAN = 8;
const DENSE_ROW_PX = 24;

const lastName = (path: string) =>
  path
    .split(/[\\/]/)
    .filter((part) => part !== "")
    .pop() ?? path;

/** Each distinct service folder once, in first-seen order, with the names of the services there. */
export function knownFolders(services: Pick<Service, "name" | "path">[]): KnownFolder[] {
  const byPath = new Map<string, string[]>();
  for (const service of services) {
    const path = service.path.trim();
    if (path === "") continue;
    const owners = byPath.get(path);
    if (owners) owners.push(service.name);
    else byPath.set(path, [service.name]);
  }
  return [...byPath].map(([path, owners]) => ({ path, name: lastName(path), owners: owners.join(" · ") }));
}

/** The tree's rows below `root` in listing order, each open folder followed by its own rows. */
export function flattenFolderTree(
  nodes: Record<string, FolderNode>,
  expanded: Set<string>,
  root = HOME_FOLDER,
  depth = 0,
): TreeRow[] {
  const node = nodes[root];
  if (node?.state !== "ready") return [];
  const rows: TreeRow[] = [];
  for (const entry of node.entries) {
    const open = expanded.has(entry.path);
    rows.push({ entry, depth, node: nodes[entry.path], open });
    if (open) rows.push(...flattenFolderTree(nodes, expanded, entry.path, depth + 1));
  }
  return rows;
}

/** The rows [first, end) to render of `count` rows of `rowHeight` scrolled by `scrollTop` in `viewport`. */
export function visibleWindow(
  count: number,
  rowHeight: number,
  scrollTop: number,
  viewport: number,
): { first: number; end: number } {
  const visible = Math.max(1, Math.ceil(viewport / rowHeight));
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  return { first, end: Math.min(count, first + visible + 2 * OVERSCAN) };
}

export function MatchHighlight({ text, query }: { text: string; query: string }) {
  const q = query.trim().toLowerCase();
  const at = q === "" ? -1 : text.toLowerCase().indexOf(q);
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <mark className="bg-highlight-match text-fg">{text.slice(at, at + q.length)}</mark>
      {text.slice(at + q.length)}
    </>
  );
}

const ROW =
  "group flex w-full h-[var(--row-height-dense)] items-center gap-1.5 pr-2 text-left text-label text-fg-secondary hover:text-fg aria-pressed:text-fg aria-pressed:bg-highlight-chrome hover:bg-highlight-chrome focus-visible:bg-highlight-chrome";
const ICON_CELL = "flex size-4 shrink-0 items-center justify-center";

type RowProps = {
  index: number;
  pressed: boolean;
  onPick: () => void;
  onFocus: (index: number) => void;
  rowRef: (el: HTMLButtonElement | null) => void;
};

function RowButton({
  index,
  pressed,
  onPick,
  onFocus,
  rowRef,
  children,
  className = "pl-1",
  extra = {},
}: RowProps & {
  children: ReactNode;
  className?: string;
  extra?: Record<string, unknown>;
}) {
  return (
    <button
      ref={rowRef}
      type="button"
      data-row={index}
      aria-pressed={pressed}
      className={`${ROW} ${className}`}
      onFocus={() => onFocus(index)}
      onClick={onPick}
      {...extra}
    >
      {children}
    </button>
  );
}

function KnownFolderRow({ folder, ...row }: RowProps & { folder: KnownFolder }) {
  return (
    <RowButton {...row}>
      <span className={ICON_CELL} />
      <span className="min-w-0 shrink truncate font-mono">{folder.name}</span>
      <span className="min-w-0 flex-1 truncate text-fg-dim">{folder.owners}</span>
    </RowButton>
  );
}

function FolderRow({ row: tree, onToggle, ...row }: RowProps & { row: TreeRow; onToggle: (path: string) => void }) {
  const failed = tree.node?.state === "error";
  const expandable = tree.entry.hasChildren && !failed;
  const loading = tree.node?.state === "loading";
  return (
    <RowButton
      {...row}
      className=""
      extra={{
        style: { paddingLeft: `calc(var(--pad-1) + ${tree.depth} * var(--pad-4))` },
        "aria-expanded": expandable ? tree.open : undefined,
        "data-row-loading": loading ? "" : undefined,
      }}
    >
      <span
        data-disclose=""
        aria-hidden="true"
        className={ICON_CELL}
        onClick={(e) => {
          if (!expandable) return;
          e.stopPropagation();
          onToggle(tree.entry.path);
        }}
      >
        {expandable && <Icon name={tree.open ? "disclosed" : "folded"} size={3} />}
      </span>
      <span className="min-w-0 truncate font-mono">{tree.entry.name}</span>
      {loading && <span className="text-fg-dim">…</span>}
      {failed && <span className="min-w-0 flex-1 truncate text-fg-dim">Can't read this folder</span>}
    </RowButton>
  );
}

function FolderMatchRow({ match, query, ...row }: RowProps & { match: FolderMatch; query: string }) {
  return (
    <RowButton {...row}>
      <span className={ICON_CELL} />
      <span className="min-w-0 flex-1 truncate font-mono">
        <MatchHighlight text={match.name} query={query} />
      </span>
      <span dir="rtl" title={match.parent} className="min-w-0 max-w-[45%] shrink truncate text-left text-fg-dim">
        {/* The isolate keeps a path's slashes in place inside the right-to-left cut. */}
        <bdi>{match.parent}</bdi>
      </span>
    </RowButton>
  );
}

function FolderSearchField({
  query,
  walking,
  onChange,
  onClose,
}: {
  query: string;
  walking: boolean;
  onChange: (text: string) => void;
  onClose: () => void;
}) {
  return (
    <div className="flex items-center gap-1.5">
      <label htmlFor="folder-search" className="text-label uppercase tracking-label text-fg-dim">
        Find
      </label>
      <input
        id="folder-search"
        autoFocus
        className="min-w-0 flex-1 rounded-box border border-edge-strong bg-shell px-2 py-1 font-mono text-label text-fg focus:border-accent"
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        aria-busy={walking}
        value={query}
        onChange={(e) => onChange(e.target.value)}
      />
      <IconButton
        label="Close search"
        icon="close"
        kind="dismissal"
        recovers="Press the search glyph again"
        onClick={onClose}
      />
    </div>
  );
}

type SearchReply = { matches: FolderMatch[]; cancelled: boolean; capped: boolean };

export function FolderPicker({
  cwd,
  services,
  onPick,
  onClose,
}: {
  cwd: string;
  services: Pick<Service, "name" | "path">[];
  onPick: (path: string) => void;
  onClose: () => void;
}) {
  const textScale = useApp((s) => s.display.text_scale);
  const rowHeight = DENSE_ROW_PX * textScale;
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set([HOME_FOLDER]));
  const [nodes, setNodes] = useState<Record<string, FolderNode>>({});
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState("");
  const [matches, setMatches] = useState<FolderMatch[]>([]);
  const [walking, setWalking] = useState(false);
  const [active, setActive] = useState(0);
  const [focusRequest, setFocusRequest] = useState(0);
  const [focusInside, setFocusInside] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const requested = useRef(new Set<string>());
  const searchSeq = useRef(0);
  const alive = useRef(true);
  const list = useRef<HTMLDivElement>(null);
  const rowEls = useRef(new Map<number, HTMLButtonElement>());

  const load = (path: string) => {
    // Each folder is asked for once per opening, whatever its answer.
    if (requested.current.has(path)) return;
    requested.current.add(path);
    setNodes((n) => ({ ...n, [path]: { state: "loading" } }));
    BackendApi.readFolder(path).then(
      (entries) =>
        alive.current && setNodes((n) => ({ ...n, [path]: { state: "ready", entries: entries as FolderEntry[] } })),
      (error) =>
        alive.current &&
        setNodes((n) => ({ ...n, [path]: { state: "error", kind: isFolderError(error) ? error.kind : "unreadable" } })),
    );
  };
  useEffect(() => {
    alive.current = true;
    load(HOME_FOLDER);
    return () => {
      alive.current = false;
    };
  }, []);

  const setOpen = (path: string, open?: boolean) => {
    const next = new Set(expanded);
    const want = open ?? !next.has(path);
    if (want) next.add(path);
    else next.delete(path);
    setExpanded(next);
    if (want) load(path);
  };

  const search = (text: string) => {
    setQuery(text);
    const seq = ++searchSeq.current;
    if (text.trim() === "") {
      setMatches([]);
      setWalking(false);
      return;
    }
    setWalking(true);
    BackendApi.searchFolders(HOME_FOLDER, text).then(
      (reply) => {
        const r = reply as SearchReply;
        if (!alive.current || seq !== searchSeq.current || r.cancelled) return;
        setMatches(r.matches);
        setWalking(false);
      },
      () => {
        if (!alive.current || seq !== searchSeq.current) return;
        setMatches([]);
        setWalking(false);
      },
    );
  };
  const searchButton = useRef<HTMLButtonElement>(null);
  const refocusSearch = useRef(false);
  // Leaving search unmounts the focused field; the glyph that brings it back takes the focus.
  useLayoutEffect(() => {
    if (searching || !refocusSearch.current) return;
    refocusSearch.current = false;
    searchButton.current?.focus();
  }, [searching]);
  const setSearchMode = (on: boolean) => {
    searchSeq.current++;
    if (!on && focusInside) refocusSearch.current = true;
    if (list.current) list.current.scrollTop = 0;
    setScrollTop(0);
    setSearching(on);
    setQuery("");
    setMatches([]);
    setWalking(false);
    setActive(0);
  };

  const known = searching ? [] : knownFolders(services);
  const tree = searching ? [] : flattenFolderTree(nodes, expanded);
  const mainCount = searching ? matches.length : tree.length;
  const total = known.length + mainCount;

  const pick = (path: string) => {
    onPick(path);
    onClose();
  };
  const pickFromSystem = () => {
    BackendApi.pickDirectory(cwd.trim() === "" ? undefined : cwd).then(
      (path) => {
        if (path) pick(path);
      },
      (error) => console.error("pick folder:", error),
    );
  };

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    setViewport(el.clientHeight);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setViewport(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // A focus request moves the active row into view first, so that it is
  // rendered; the focus lands in this commit or, after a scroll, the next.
  const pendingFocus = useRef(0);
  useLayoutEffect(() => {
    if (focusRequest === 0) return;
    pendingFocus.current = 1;
    const el = list.current;
    const at = active - known.length;
    if (el && at >= 0) {
      const top = at * rowHeight;
      let next = el.scrollTop;
      if (top < next) next = top;
      else if (top + rowHeight > next + el.clientHeight) next = top + rowHeight - el.clientHeight;
      if (next !== el.scrollTop) {
        el.scrollTop = next;
        setScrollTop(next);
        pendingFocus.current = 2;
      }
    }
    // Only a focus request scrolls; the row and the sizes are read as they are then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusRequest]);
  useLayoutEffect(() => {
    if (pendingFocus.current === 0) return;
    pendingFocus.current--;
    const row = rowEls.current.get(active);
    if (!row) return;
    pendingFocus.current = 0;
    row.focus();
    row.scrollIntoView?.({ block: "nearest" });
  });

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      if (searching) setSearchMode(false);
      else onClose();
      return;
    }
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const inRows = (e.target as HTMLElement).closest?.("[data-folder-list]") !== null;
      if (inRows)
        setActive(total === 0 ? 0 : Math.min(total - 1, Math.max(0, active + (e.key === "ArrowDown" ? 1 : -1))));
      setFocusRequest((n) => n + 1);
      return;
    }
    const row = !searching ? tree[active - known.length] : undefined;
    const onRow = (e.target as HTMLElement).closest?.("[data-row]") !== null;
    if (!row || !onRow) return;
    if (e.key === "ArrowRight" && row.entry.hasChildren && row.node?.state !== "error") {
      e.preventDefault();
      setOpen(row.entry.path, true);
    } else if (e.key === "ArrowLeft") {
      e.preventDefault();
      setOpen(row.entry.path, false);
    }
  };

  const rowProps = (index: number, path: string): RowProps => ({
    index,
    pressed: path === cwd,
    onPick: () => pick(path),
    onFocus: setActive,
    rowRef: (el) => {
      if (el) rowEls.current.set(index, el);
      else rowEls.current.delete(index);
    },
  });

  const { first, end } = visibleWindow(mainCount, rowHeight, scrollTop, viewport);
  // The focused row stays rendered while the list scrolls away from it.
  const activeAt = active - known.length;
  const pinned =
    focusInside && activeAt >= 0 && activeAt < mainCount && (activeAt < first || activeAt >= end) ? activeAt : null;
  const mainRow = (at: number) =>
    searching ? (
      <FolderMatchRow
        key={matches[at].path}
        match={matches[at]}
        query={query}
        {...rowProps(known.length + at, matches[at].path)}
      />
    ) : (
      <FolderRow
        key={tree[at].entry.path}
        row={tree[at]}
        onToggle={setOpen}
        {...rowProps(known.length + at, tree[at].entry.path)}
      />
    );
  const spacer = (rows: number, key: string) =>
    rows > 0 ? <div key={key} aria-hidden="true" style={{ height: rows * rowHeight }} /> : null;
  const body: ReactNode[] = [];
  if (pinned !== null && pinned < first)
    body.push(spacer(pinned, "above-pin"), mainRow(pinned), spacer(first - pinned - 1, "above"));
  else body.push(spacer(first, "above"));
  for (let at = first; at < end; at++) body.push(mainRow(at));
  if (pinned !== null && pinned >= end)
    body.push(spacer(pinned - end, "below"), mainRow(pinned), spacer(mainCount - pinned - 1, "below-pin"));
  else body.push(spacer(mainCount - end, "below"));

  const nothing = searching && query.trim() !== "" && matches.length === 0 && !walking;
  const header = walking ? "Searching…" : searching ? "Matches" : "Browse";
  return (
    // The panel handles the arrow keys of all its rows, which are its buttons.
    // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions
    <div
      data-folder-panel=""
      role="region"
      aria-label="Folders"
      className="flex h-full w-[var(--folder-panel-w)] shrink-0 flex-col gap-1 border-r border-edge-strong bg-panel p-2"
      onKeyDown={onKeyDown}
      onFocus={() => setFocusInside(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget)) setFocusInside(false);
      }}
    >
      {searching && (
        <FolderSearchField query={query} walking={walking} onChange={search} onClose={() => setSearchMode(false)} />
      )}
      {known.length > 0 && (
        <>
          <SectionHeader label="From a service" count={null} />
          <div
            data-folder-list="known"
            data-target-in-width=""
            className="shrink-0 overflow-y-auto"
            style={{ maxHeight: 6 * rowHeight }}
          >
            {known.map((folder, i) => (
              <KnownFolderRow key={folder.path} folder={folder} {...rowProps(i, folder.path)} />
            ))}
          </div>
          <hr className="border-edge" />
        </>
      )}
      <SectionHeader
        label={header}
        count={searching && !walking ? matches.length : null}
        trailing={
          !searching && (
            <>
              <IconButton
                ref={searchButton}
                label="Search folders"
                icon="search"
                effect="changes which surface is in view"
                kind="toggle"
                recovers="Press it again"
                onClick={() => setSearchMode(true)}
              />
              <IconButton
                label="Open the system dialog"
                icon="finder"
                kind="picker"
                recovers="Cancel the dialog"
                onClick={pickFromSystem}
              />
            </>
          )
        }
      />
      <div
        ref={list}
        data-folder-list="main"
        data-target-in-width=""
        className="min-h-0 flex-1 overflow-y-auto"
        onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      >
        {nothing ? <p className="px-1 py-1 text-label text-fg-dim">No folders match</p> : body}
      </div>
    </div>
  );
}
