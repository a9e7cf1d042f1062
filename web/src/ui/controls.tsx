// The shared controls: button looks, fields, toggles, toolbars, grids, the
// section header and the run-state markers.
import { createContext, forwardRef, useContext, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { RunState, RunStateKind, Ownership } from "../model";
import { SHAPE_CLASSES, StateLook, useAppliedFlavour } from "../theme";
import { Icon, type IconName } from "./icons";
import { SURFACE_SECONDARY, meetsContrast, type Surface } from "./format";

export type { Surface };

type SurfaceLook = { secondary: string; quietBorder: string; fill: string; disabled: string };
// Full class names, so the stylesheet build sees every one of them.
const SURFACES: Record<Surface, SurfaceLook> = {
  base: {
    secondary: "text-fg-dim",
    quietBorder: "border-edge",
    fill: "bg-panel-2",
    disabled: "disabled:border-edge disabled:bg-transparent disabled:text-fg-dim",
  },
  raised: {
    secondary: "text-fg-dim",
    quietBorder: "border-edge",
    fill: "bg-panel-2",
    disabled: "disabled:border-edge disabled:bg-transparent disabled:text-fg-dim",
  },
  overlay: {
    secondary: "text-fg-secondary",
    quietBorder: "border-edge-strong",
    fill: "bg-shell",
    disabled: "disabled:border-edge-strong disabled:bg-transparent disabled:text-fg-secondary",
  },
  wash: {
    secondary: "text-fg-secondary",
    quietBorder: "border-edge-strong",
    fill: "bg-shell",
    disabled: "disabled:border-edge-strong disabled:bg-transparent disabled:text-fg-secondary",
  },
  log: {
    secondary: "text-fg-log-dim",
    quietBorder: "border-log-hair",
    fill: "bg-log-raised",
    disabled: "disabled:border-log-hair disabled:bg-log-raised disabled:text-fg-log-dim",
  },
};
export const surfaceSecondary = (on: Surface) => SURFACES[on].secondary;

const BASE =
  "inline-flex items-center justify-center min-h-[var(--hit-target-min)] rounded-box text-body border whitespace-nowrap transition-[background-color,border-color,color] duration-[var(--dur-hover)] disabled:cursor-not-allowed";
const COMPACT_HOVER =
  "enabled:hover:border-accent-line enabled:hover:bg-highlight-chrome enabled:active:border-accent enabled:active:bg-highlight-chrome";
const RAISED_DISABLED = SURFACES.raised.disabled;

export const looks = {
  compact: (on: Surface = "raised") =>
    `${BASE} border-edge-strong ${SURFACES[on].fill} text-label text-fg px-2 py-1 gap-1.5 ${COMPACT_HOVER} ${SURFACES[on].disabled}`,
  primary: (on: Surface = "raised") =>
    `${BASE} border-accent-line bg-highlight-chrome font-semibold text-fg px-2.5 py-1.5 gap-2 enabled:hover:border-accent ${SURFACES[on].disabled}`,
  secondary: (on: Surface = "raised") =>
    `${BASE} border-edge-strong ${SURFACES[on].fill} text-fg px-2.5 py-1.5 gap-2 ${COMPACT_HOVER} ${SURFACES[on].disabled}`,
  quiet: (on: Surface = "raised") =>
    `${BASE} ${SURFACES[on].quietBorder} ${SURFACES[on].fill} ${SURFACES[on].secondary} px-2 py-1 gap-1 enabled:hover:border-edge-strong enabled:hover:text-fg enabled:active:border-accent enabled:active:bg-highlight-chrome ${SURFACES[on].disabled}`,
  choice: (selected: boolean, on: Surface = "raised") =>
    selected
      ? `${BASE} border-accent bg-highlight-chrome font-semibold text-fg px-2.5 py-1.5 gap-1.5 ${SURFACES[on].disabled}`
      : `${BASE} border-edge-strong ${SURFACES[on].fill} text-fg-secondary px-2.5 py-1.5 gap-1.5 ${COMPACT_HOVER} enabled:hover:text-fg ${SURFACES[on].disabled}`,
  destructive: (on: Surface = "raised") =>
    `${BASE} border-accent-line bg-highlight-chrome font-semibold text-fg px-2.5 py-1.5 gap-2 enabled:hover:border-crashed enabled:hover:bg-crashed-wash enabled:hover:text-crashed ${SURFACES[on].disabled}`,
  ghost: () =>
    `${BASE} h-7 border-transparent text-fg-secondary px-2 gap-1.5 enabled:hover:bg-highlight-chrome enabled:hover:text-fg ${RAISED_DISABLED}`,
  icon: (on: Surface = "raised") =>
    `${BASE} size-7 min-h-0 border-transparent ${SURFACES[on].secondary} enabled:hover:bg-highlight-chrome enabled:hover:text-fg ${SURFACES[on].disabled}`,
  bar: () =>
    `${BASE} h-7 min-h-0 border-edge-strong bg-panel-2 text-fg px-2 gap-1.5 ${COMPACT_HOVER} ${RAISED_DISABLED}`,
  barAccent: () =>
    `${BASE} h-7 min-h-0 border-accent bg-accent text-on-accent px-2 gap-1.5 enabled:hover:border-accent-lift enabled:hover:bg-accent-lift ${RAISED_DISABLED}`,
  lead: (stop = false) =>
    `${BASE} project-lead ${stop ? "project-stop-all" : ""} min-h-[var(--hit-target-lead)] px-3 gap-2 font-semibold ${RAISED_DISABLED}`,
  crashPill: () =>
    `${BASE} h-7 min-h-0 border-crashed-wash bg-crashed-wash text-label text-crashed px-2 gap-1.5 hover:border-accent-line active:border-accent`,
};

export const textFieldLook =
  "w-full rounded-box border border-edge-strong bg-shell px-2.5 py-1.5 text-title text-fg placeholder:text-fg-dim hover:border-accent-line focus:border-accent transition-[border-color] duration-[var(--dur-hover)]";
export const fieldLabelLook = (on: Surface = "overlay", inline = false) =>
  `${inline ? "" : "block mb-1"} text-label uppercase tracking-label ${SURFACES[on].secondary}`;

export function SegmentedControl<T extends string>(props: {
  value: T;
  options: { value: T; label: string }[];
  onChange: (v: T) => void;
  on?: Surface;
  label: string;
}) {
  const { value, options, onChange, on = "base", label } = props;
  return (
    <div
      role="radiogroup"
      aria-label={label}
      className="inline-flex rounded-box border border-edge-strong overflow-hidden"
    >
      {options.map((o, i) => {
        const checked = o.value === value;
        return (
          <button
            key={o.value}
            type="button"
            role="radio"
            aria-checked={checked}
            onClick={() => onChange(o.value)}
            className={`flex-1 min-h-7 px-3 py-1.5 text-body ${i > 0 ? "border-l border-edge" : ""} ${
              checked
                ? "bg-highlight-chrome font-semibold text-fg shadow-[inset_0_0_0_1px_var(--interaction)]"
                : `bg-transparent ${SURFACES[on].secondary} hover:bg-highlight-chrome hover:text-fg`
            }`}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

export function DisclosureToggle({
  expanded,
  onToggle,
  on = "raised",
  label,
}: {
  expanded: boolean;
  onToggle: () => void;
  on?: Surface;
  label: string;
}) {
  return (
    <button
      type="button"
      className={looks.icon(on)}
      aria-expanded={expanded}
      title={`${expanded ? "Collapse" : "Expand"} ${label}`}
      aria-label={`${expanded ? "Collapse" : "Expand"} ${label}`}
      data-effect="changes which surface is in view"
      data-kind="toggle"
      data-recovers="Press it again"
      onClick={onToggle}
    >
      <Icon name={expanded ? "disclosed" : "folded"} />
    </button>
  );
}

export type Effect = "changes which surface is in view" | "changes something here";
const CollapsedContext = createContext(false);

/** A row of toolbar buttons whose view-changing buttons fold to icons when the row does not fit. */
export function CollapsingToolbar({
  children,
  collapses = true,
  className = "",
  textScale = 1,
}: {
  children: ReactNode;
  collapses?: boolean;
  className?: string;
  textScale?: number;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState<{ width: number; scale: number } | null>(null);
  const [client, setClient] = useState(0);
  const measuring = collapses && (natural === null || natural.scale !== textScale);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !collapses) return;
    if (measuring) {
      // The row's extent on one line: a toolbar wider than its buttons (one
      // that takes a bar's free width) has a scroll width of its own width.
      const last = el.lastElementChild?.getBoundingClientRect();
      const extent = last
        ? last.right - el.getBoundingClientRect().left + parseFloat(getComputedStyle(el).paddingRight)
        : 0;
      setNatural({ width: Math.max(Math.ceil(extent - 0.5), 0), scale: textScale });
      setClient(el.clientWidth);
    }
  }, [measuring, collapses, textScale]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !collapses || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setClient(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, [collapses]);
  const collapsed = collapses && !measuring && natural !== null && natural.width > client;
  return (
    <CollapsedContext.Provider value={collapsed}>
      <div
        ref={ref}
        className={`flex items-center gap-1.5 min-w-0 ${measuring ? "flex-nowrap overflow-hidden" : "flex-wrap"} ${className}`}
        data-collapses={collapses ? (collapsed ? "collapsed" : "open") : "never"}
      >
        {children}
      </div>
    </CollapsedContext.Provider>
  );
}

export function ToolbarButton(props: {
  label: string;
  icon?: IconName;
  effect: Effect;
  claim?: { kind: string; recovers: string };
  expanded?: boolean;
  on?: Surface;
  onClick?: () => void;
  disabled?: boolean;
}) {
  const { label, icon, effect, claim, expanded, on = "raised", onClick, disabled } = props;
  const collapsed = useContext(CollapsedContext);
  const folds = collapsed && icon !== undefined && effect === "changes which surface is in view";
  const log = on === "log";
  return (
    <button
      type="button"
      className={`${BASE} gap-2 ${log ? "border-log-hair text-fg-log" : "border-edge-strong text-fg"} ${SURFACES[on].fill} text-label ${COMPACT_HOVER} ${SURFACES[on].disabled} ${folds ? "p-2" : "px-2 py-1"}`}
      data-effect={effect}
      data-kind={claim?.kind}
      data-recovers={claim?.recovers}
      aria-expanded={expanded}
      aria-label={folds ? label : undefined}
      title={folds ? label : undefined}
      disabled={disabled}
      onClick={onClick}
    >
      {icon && <Icon name={icon} />}
      {!folds && <span>{label}</span>}
    </button>
  );
}

export function TileGrid({ children }: { children: ReactNode }) {
  return (
    <div
      data-grid="tiles"
      className="grid gap-3 items-start grid-cols-[repeat(auto-fill,minmax(min(var(--tile-min),100%),1fr))] [&>*]:max-w-[var(--tile-max)]"
    >
      {children}
    </div>
  );
}

export function CardGrid({ children }: { children: ReactNode }) {
  return (
    <div data-grid="cards" className="grid gap-3 grid-cols-[repeat(auto-fill,min(var(--card-w),100%))]">
      {children}
    </div>
  );
}

export function SectionHeader({
  label,
  count,
  leading,
  trailing,
}: {
  label: string;
  count: number | null;
  leading?: ReactNode;
  trailing?: ReactNode;
}) {
  return (
    <div className="flex items-center gap-2 min-h-7">
      {leading}
      <span className="text-label-micro font-semibold uppercase tracking-label-micro text-fg">{label}</span>
      {count !== null && <span className="text-label tabular-nums text-fg-dim">{count}</span>}
      <span className="flex-1" />
      {trailing}
    </div>
  );
}

export function StateMarker({ state }: { state: RunStateKind }) {
  const look = StateLook[state];
  const filled = look.shape.startsWith("filled");
  return (
    <span
      aria-hidden="true"
      data-state-marker={state}
      className={`inline-block shrink-0 size-[calc(8px*var(--text-scale))] ${SHAPE_CLASSES[look.shape]}`}
      style={filled ? { background: look.colour } : { borderColor: look.colour }}
    />
  );
}

export function stateColour(state: RunStateKind, on: Surface, flavour: "light" | "dark"): string {
  const look = StateLook[state];
  return meetsContrast(look.variable, on, flavour) ? look.colour : SURFACE_SECONDARY[on];
}

export function StateWord({
  state,
  on = "raised",
  className = "",
}: {
  state: RunStateKind;
  on?: Surface;
  className?: string;
}) {
  const flavour = useAppliedFlavour();
  return (
    <span className={className} style={{ color: stateColour(state, on, flavour) }}>
      {StateLook[state].word}
    </span>
  );
}

export function AdoptedTag({ ownership }: { ownership: Ownership | null | undefined }) {
  if (ownership !== "adopted") return null;
  return <span className="text-label-micro uppercase tracking-label-micro text-fg-dim px-[5px] py-px">Adopted</span>;
}

export function StateLine({ state, detail, on = "raised" }: { state: RunState; detail?: string | null; on?: Surface }) {
  const surface: Surface = state.state === "crashed" ? "wash" : on;
  return (
    <span className="flex items-baseline gap-1.5 text-label min-w-0">
      <StateWord state={state.state} on={surface} className="uppercase tracking-label" />
      {detail && (
        <>
          <span aria-hidden="true" className="text-fg-faint">
            ·
          </span>
          <span className={`tabular-nums truncate ${SURFACES[surface].secondary}`}>{detail}</span>
        </>
      )}
    </span>
  );
}

export function Checkbox({
  align = "center",
  checked,
  onChange,
  label,
  hint,
  disabled = false,
}: {
  align?: "start" | "center";
  checked: boolean;
  onChange: (v: boolean) => void;
  label: string;
  hint?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`group flex w-full min-h-7 gap-2 text-left disabled:cursor-not-allowed ${align === "start" ? "items-start" : "items-center"}`}
    >
      <span
        aria-hidden="true"
        className={`flex size-[calc(15px*var(--text-scale))] shrink-0 items-center justify-center rounded-box border ${align === "start" ? "mt-0.5" : ""} ${
          checked
            ? "border-accent bg-highlight-chrome text-fg"
            : "border-edge-strong bg-shell group-hover:border-accent-line group-hover:bg-highlight-chrome"
        }`}
      >
        {checked && <Icon name="check" size={3} />}
      </span>
      <span className="flex min-w-0 flex-col">
        <span className="text-body text-fg">{label}</span>
        {hint && <span className="mt-0.5 text-label text-fg-secondary">{hint}</span>}
      </span>
    </button>
  );
}

/** A square icon button named by its label, with the claim attributes of what it does. */
export const IconButton = forwardRef<
  HTMLButtonElement,
  {
    label: string;
    icon: IconName;
    onClick: () => void;
    on?: Surface;
    className?: string;
    expanded?: boolean;
    effect?: Effect;
    kind?: string;
    recovers?: string;
  }
>(function IconButton({ label, icon, onClick, on = "raised", className = "", expanded, effect, kind, recovers }, ref) {
  return (
    <button
      ref={ref}
      type="button"
      className={`${looks.icon(on)} ${className}`}
      aria-label={label}
      title={label}
      aria-expanded={expanded}
      data-effect={effect}
      data-kind={kind}
      data-recovers={recovers}
      onClick={onClick}
    >
      <Icon name={icon} />
    </button>
  );
});
