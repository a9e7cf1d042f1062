// A service's terminal or an action's log, under a bar with its controls.
import { memo, useLayoutEffect, useRef, useState } from "react";
import {
  LOG_LIMIT,
  isLive,
  liveOwnership,
  revealLabel,
  runStateDetail,
  runStateOf,
  viewTarget,
  type LogEntry,
} from "../model";
import { actions, useApp } from "../store";
import type { Service } from "../types";
import { useShortcut } from "../shortcuts";
import { CollapsingToolbar, StateMarker, StateWord, ToolbarButton, looks } from "../ui/controls";
import { LOG_PREFIX, LogLineContent, timeOfDay } from "../log";
import { TerminalPane } from "./TerminalPane";
import { ReadinessStrip } from "../ui/readiness";
import { firstWebPort, httpAddress, openAddress } from "../ui/ports";
import { observeSize } from "../windowWatch";

const EMPTY: LogEntry[] = [];
export const COUNT_WIDTH = 2 * String(LOG_LIMIT).length + 1;

export function findMatches(entries: LogEntry[], query: string): number[] {
  const q = query.toLowerCase();
  if (q === "") return [];
  return entries.filter((e) => e.text.toLowerCase().includes(q)).map((e) => e.seq);
}
export const countText = (position: number, total: number) => `${position}/${total}`.padStart(COUNT_WIDTH, " ");

export function LogFindBar({
  query,
  onQuery,
  matches,
  position,
  onStep,
  onClose,
}: {
  query: string;
  onQuery: (q: string) => void;
  matches: number;
  position: number;
  onStep: (d: 1 | -1) => void;
  onClose: () => void;
}) {
  return (
    <div
      role="search"
      className="absolute right-2 top-[calc(var(--bar-height)+var(--pad-1))] z-10 flex items-center gap-1.5 rounded-box border border-log-hair bg-log-raised p-1"
    >
      <label htmlFor="log-search" className="px-1 text-label text-fg-log-dim">
        Find
      </label>
      <input
        id="log-search"
        autoFocus
        spellCheck={false}
        autoComplete="off"
        aria-describedby="log-search-count"
        className="w-48 rounded-box border border-log-hair bg-inset px-2 py-1 text-label text-fg-log"
        value={query}
        onChange={(e) => onQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            e.nativeEvent.stopImmediatePropagation();
            onClose();
          } else if (e.key === "Enter") {
            e.preventDefault();
            onStep(e.shiftKey ? -1 : 1);
          }
        }}
      />
      <span id="log-search-count" className="whitespace-pre tabular-nums text-label text-fg-log-dim">
        {countText(position, matches)}
      </span>
      <ToolbarButton
        label="Previous"
        effect="changes something here"
        claim={{ kind: "step", recovers: "Step the other way" }}
        on="log"
        disabled={matches === 0}
        onClick={() => onStep(-1)}
      />
      <ToolbarButton
        label="Next"
        effect="changes something here"
        claim={{ kind: "step", recovers: "Step the other way" }}
        on="log"
        disabled={matches === 0}
        onClick={() => onStep(1)}
      />
      <ToolbarButton label="Close" effect="changes which surface is in view" on="log" onClick={onClose} />
    </div>
  );
}

export const LogLineRow = memo(function LogLineRow({
  entry,
  mark,
}: {
  entry: LogEntry;
  mark: "current" | "match" | "none";
}) {
  return (
    <div
      className="log-line text-log text-fg-log"
      data-ts={timeOfDay(entry.ts)}
      data-lane={entry.stream === "stdout" ? undefined : entry.stream}
      data-match={mark === "none" ? undefined : mark}
      data-seq={entry.seq}
    >
      <span className="min-w-0">
        <LogLineContent entry={entry} />
      </span>
    </div>
  );
});

const CHUNK = 100;
// While following the newest line with no find in use, only the last lines are
// in the document: the rest is out of view, and 2,000 rows cost every update
// their style and layout. Scrolling away from the bottom brings them all back.
const FOLLOW_WINDOW = 300;
// A scroll this soon after a wheel, key or touch is the user's (smooth
// scrolling spreads one wheel turn over several frames).
const USER_SCROLL_MS = 750;
const SCROLL_KEYS = new Set(["PageUp", "PageDown", "ArrowUp", "ArrowDown", "Home", "End", " "]);
type Chunk = { key: number; entries: LogEntry[] };

/** Entries grouped by seq / 100, so that new and dropped lines touch one block or two. */
export function chunksOf(entries: LogEntry[]): Chunk[] {
  const chunks: Chunk[] = [];
  for (const e of entries) {
    const key = Math.floor(e.seq / CHUNK);
    const last = chunks[chunks.length - 1];
    if (last && last.key === key) last.entries.push(e);
    else chunks.push({ key, entries: [e] });
  }
  return chunks;
}

const LogChunk = memo(
  function LogChunk({
    entries,
    current,
    matches,
    lazy,
  }: {
    entries: LogEntry[];
    current: number | null;
    matches: string;
    lazy: boolean;
  }) {
    const matched = new Set(matches === "" ? [] : matches.split(",").map(Number));
    return (
      <div className={lazy ? "log-chunk" : undefined}>
        {entries.map((e) => (
          <LogLineRow
            key={e.seq}
            entry={e}
            mark={e.seq === current ? "current" : matched.has(e.seq) ? "match" : "none"}
          />
        ))}
      </div>
    );
  },
  // A block only ever loses lines at its start or gains them at its end.
  (a, b) =>
    a.current === b.current &&
    a.matches === b.matches &&
    a.lazy === b.lazy &&
    a.entries.length === b.entries.length &&
    a.entries[0] === b.entries[0] &&
    a.entries[a.entries.length - 1] === b.entries[b.entries.length - 1],
);

function ActionLog({ id }: { id: string }) {
  const entries = useApp((s) => s.logs[id] ?? EMPTY);
  const query = useApp((s) => s.logQuery);
  const currentSeq = useApp((s) => s.logCurrentSeq);
  const findOpen = useApp((s) => s.logFindOpen);
  const [follow, setFollowState] = useState(true);
  const following = useRef(true);
  const body = useRef<HTMLDivElement>(null);
  const matches = findMatches(entries, query);
  const windowed = follow && !findOpen && query === "" && entries.length > FOLLOW_WINDOW;
  const shown = windowed ? entries.slice(entries.length - FOLLOW_WINDOW) : entries;
  // The blocks of the window stay laid out once the follow stops: the user's
  // place is kept as its distance from the bottom, which an estimated height
  // below it would move.
  const [kept, setKept] = useState<{ from: number; to: number } | null>(null);
  // The ref is read by the frame that pins the bottom, which may run before
  // React has rendered the change.
  const setFollow = (on: boolean) => {
    if (on) setKept(null);
    following.current = on;
    setFollowState(on);
  };
  const at =
    currentSeq !== null && matches.includes(currentSeq) ? matches.indexOf(currentSeq) : matches.length > 0 ? 0 : null;
  const current = at === null ? null : matches[at];

  const toBottom = () => {
    const el = body.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  // Following scrolls in the next frame, where the layout is due anyway: a
  // burst of lines costs one layout, not one per update.
  const pendingScroll = useRef(0);
  useLayoutEffect(() => {
    if (!follow || pendingScroll.current) return;
    pendingScroll.current = requestAnimationFrame(() => {
      pendingScroll.current = 0;
      // The user may have scrolled away since the lines came.
      if (following.current) toBottom();
    });
  }, [entries, follow]);
  useLayoutEffect(() => () => cancelAnimationFrame(pendingScroll.current), []);
  // Leaving the follow brings back the lines above the window: keep the
  // user's distance from the bottom, which those lines do not change.
  const fromBottom = useRef(0);
  const wasWindowed = useRef(windowed);
  useLayoutEffect(() => {
    const el = body.current;
    if (el && wasWindowed.current && !windowed) el.scrollTop = el.scrollHeight - fromBottom.current;
    wasWindowed.current = windowed;
  }, [windowed]);
  // While following, any change of the content's height pins the bottom again.
  const content = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = content.current;
    return el ? observeSize(el, () => following.current && toBottom()) : undefined;
  }, []);
  useLayoutEffect(() => {
    if (current === null) return;
    // A new current match ends the follow in the same commit that scrolls to it, before it is painted.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setFollow(false);
    const el = body.current;
    const row = el?.querySelector<HTMLElement>(`[data-seq="${current}"]`);
    if (!el || !row) return;
    const r = row.getBoundingClientRect();
    const b = el.getBoundingClientRect();
    el.scrollTop += r.top - b.top - (b.height - r.height) / 2;
  }, [current]);

  const lastUserInput = useRef(-Infinity);
  const pointerDown = useRef(false);
  const noteUser = () => {
    lastUserInput.current = performance.now();
  };
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (SCROLL_KEYS.has(e.key)) noteUser();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const jump = () => {
    setFollow(true);
    toBottom();
  };
  useShortcut("clear-log", () => actions.clearLogs(id));
  useShortcut("find-in-log", () => actions.setLogFindOpen(true));
  useShortcut("jump-to-latest", jump);

  const step = (d: 1 | -1) => {
    if (matches.length === 0) return;
    const next = ((at ?? 0) + d + matches.length) % matches.length;
    actions.setLogCurrentSeq(matches[next]);
  };

  return (
    <>
      <div
        ref={body}
        className="log-body h-full cursor-text select-text overflow-y-auto bg-inset pt-[var(--log-scrim-reach)] pb-2"
        // Following pins the bottom itself; scroll anchoring only keeps the
        // user's place once they have scrolled away.
        style={{ overflowAnchor: follow ? "none" : "auto" }}
        onWheel={noteUser}
        onTouchStart={noteUser}
        onPointerDown={() => {
          noteUser();
          pointerDown.current = true;
          window.addEventListener("pointerup", () => (pointerDown.current = false), { once: true });
        }}
        onScroll={(e) => {
          // Only the user's scrolls decide: the browser also scrolls the body
          // when lines come and go (keeping the old ones in place), and that
          // must not stop the following.
          if (!pointerDown.current && performance.now() - lastUserInput.current > USER_SCROLL_MS) return;
          const el = e.currentTarget;
          fromBottom.current = el.scrollHeight - el.scrollTop;
          const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
          if (windowed && !atBottom) setKept({ from: shown[0].seq, to: shown[shown.length - 1].seq });
          setFollow(atBottom);
        }}
      >
        <div ref={content}>
          {entries.length === 0 ? (
            <div className="log-line text-log text-fg-log" data-ts="">
              <span>
                <span className="log-prefix">{LOG_PREFIX}</span>no output yet
              </span>
            </div>
          ) : (
            chunksOf(shown).map((c) => {
              const first = c.entries[0].seq;
              const last = c.entries[c.entries.length - 1].seq;
              const inChunk = (seq: number) => seq >= first && seq <= last;
              return (
                <LogChunk
                  key={c.key}
                  entries={c.entries}
                  current={current !== null && inChunk(current) ? current : null}
                  matches={matches.filter(inChunk).join(",")}
                  lazy={!windowed && !(kept && last >= kept.from && first <= kept.to)}
                />
              );
            })
          )}
        </div>
      </div>
      {!follow && (
        <button type="button" className={`${looks.secondary("log")} absolute bottom-3 right-3 z-10`} onClick={jump}>
          Jump to latest
        </button>
      )}
      {findOpen && (
        <LogFindBar
          query={query}
          onQuery={actions.setLogQuery}
          matches={matches.length}
          position={at === null ? 0 : at + 1}
          onStep={step}
          onClose={() => actions.setLogFindOpen(false)}
        />
      )}
    </>
  );
}

/** A short notice for this tab, in its bar (such as a link that would not open). */
export function TabNotice({ tab }: { tab: string }) {
  const text = useApp((s) => s.tabNotices[tab]);
  if (!text) return null;
  return (
    <span
      role="status"
      title={text}
      className="pointer-events-auto min-w-0 max-w-[40%] truncate text-label text-log-crashed"
    >
      {text}
    </span>
  );
}

function ServiceBar({ service, onEdit }: { service: Service; onEdit: (s: Service) => void }) {
  const state = useApp((s) => runStateOf(s.statuses, service.id));
  const ports = useApp((s) => s.ports[service.id]);
  const web = firstWebPort(ports);
  const url = web ? httpAddress(web) : null;
  const detail = runStateDetail(state);
  const textScale = useApp((s) => s.display.text_scale);
  return (
    <>
      {/* The toolbar takes the bar's free width, which is what it folds against. */}
      <CollapsingToolbar className="pointer-events-auto flex-1" textScale={textScale}>
        {isLive(state) ? (
          <ToolbarButton
            label="Stop"
            icon="stop"
            effect="changes something here"
            on="log"
            onClick={() => void actions.stopService(service.id)}
          />
        ) : (
          <ToolbarButton
            label={state.state === "crashed" ? "Retry" : "Start"}
            icon="start"
            effect="changes something here"
            on="log"
            onClick={() => void actions.startService(service.id)}
          />
        )}
        <ToolbarButton
          label="Open"
          icon="globe"
          effect="changes which surface is in view"
          on="log"
          disabled={url === null}
          onClick={() => url && openAddress(url)}
        />
        <ToolbarButton
          label="Code"
          icon="editor"
          effect="changes which surface is in view"
          on="log"
          onClick={() => void actions.openInEditor(service.path)}
        />
        <ToolbarButton
          label={revealLabel()}
          icon="finder"
          effect="changes which surface is in view"
          on="log"
          onClick={() => void actions.showInFinder(service.path)}
        />
        <ToolbarButton
          label="Edit"
          icon="edit"
          effect="changes which surface is in view"
          on="log"
          onClick={() => onEdit(service)}
        />
      </CollapsingToolbar>
      <TabNotice tab={service.id} />
      <span className="pointer-events-auto flex shrink-0 items-center gap-1.5 rounded-box bg-log-raised px-2 py-1 text-label-micro uppercase tracking-label-micro">
        <StateMarker state={state.state} />
        <StateWord state={state.state} on="log" />
        {detail && <span className="text-fg-log-dim normal-case">{`· ${detail}`}</span>}
      </span>
    </>
  );
}

export function ServiceView({ id, onEdit }: { id: string; onEdit: (s: Service) => void }) {
  const services = useApp((s) => s.services);
  const projects = useApp((s) => s.projects);
  const runners = useApp((s) => s.runners);
  const target = viewTarget({ services, projects, runners }, id);
  const service = useApp((s) => s.services.find((x) => x.id === id));
  const state = useApp((s) => runStateOf(s.statuses, id));
  const waiting = useApp(
    (s) => s.runtimeViews[id]?.status === "starting" && s.runtimeViews[id]?.readiness?.kind === "waiting",
  );
  useShortcut("restart-service", () => void actions.restartService(id), target?.kind === "service");
  if (!target)
    return <div className="flex h-full items-center justify-center text-title text-fg-dim">This no longer exists.</div>;
  const adopted = target.kind === "service" && liveOwnership(state) === "adopted";
  return (
    <div className="flex h-full flex-col gap-2 p-2">
      {target.kind === "service" && waiting && <ReadinessStrip serviceId={id} />}
      <div className="relative min-h-0 flex-1 overflow-hidden rounded-box border border-log-hair bg-inset">
        {target.kind === "action" ? (
          <ActionLog id={id} />
        ) : adopted ? (
          <div className="flex h-full items-center justify-center p-6 pt-[var(--log-scrim-reach)] text-center font-mono text-log text-fg-log">
            This process was adopted. Its input and output cannot be attached. Stop it, then Start the configured
            service in Harbrine to use this terminal.
          </div>
        ) : (
          <TerminalPane id={id} />
        )}
        <div
          data-bar="log pane"
          className="log-scrim pointer-events-none absolute inset-x-0 top-0 flex h-[var(--bar-height)] items-center gap-2 px-2"
        >
          {service && <ServiceBar service={service} onEdit={onEdit} />}
        </div>
      </div>
    </div>
  );
}
