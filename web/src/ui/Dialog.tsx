// Modal dialogs with focus traps, confirmations, menus and help tips.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useLatest } from "../latest";
import { useShortcutSuppression } from "../shortcuts";
import { Icon } from "./icons";
import { fieldLabelLook, looks, textFieldLook } from "./controls";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex="0"]';
const visibleFocusable = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.checkVisibility?.() ?? true);

function useReturnFocus(onOpen: (remembered: Element | null) => void) {
  useLayoutEffect(() => {
    const remembered = document.activeElement;
    onOpen(remembered);
    return () => {
      if (remembered instanceof HTMLElement && remembered.isConnected) remembered.focus();
    };
    // Runs once, when the surface opens, with the opener it was given then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

// The floating layers open now (dialogs, help tips, menus, the home launcher),
// in the order they opened: Escape belongs to the newest, whichever listener
// hears it first. Layers that take Escape only from inside themselves (find
// boxes, folder panels, inline editors) stop it where they handle it.
const escapeLayers: object[] = [];

/** While `open`, makes the caller a layer; the function tells whether it is the innermost one. */
export function useEscapeLayer(open = true): () => boolean {
  const [token] = useState(() => ({}));
  useLayoutEffect(() => {
    if (!open) return;
    escapeLayers.push(token);
    return () => {
      const at = escapeLayers.lastIndexOf(token);
      if (at >= 0) escapeLayers.splice(at, 1);
    };
  }, [open, token]);
  return useCallback(() => escapeLayers[escapeLayers.length - 1] === token, [token]);
}

/** While `open`, a pointer press outside the element calls `onOutside`. */
export function useOutsidePress(ref: React.RefObject<Element | null>, open: boolean, onOutside: () => void): void {
  const latest = useLatest(onOutside);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) latest.current();
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open, ref, latest]);
}

export function Dialog({
  title,
  onClose,
  children,
  width = 140,
  help,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  width?: number;
  help?: ReactNode;
}) {
  useShortcutSuppression();
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const latestClose = useLatest(onClose);
  const innermost = useEscapeLayer();
  useReturnFocus(() => {
    if (!ref.current?.contains(document.activeElement)) closeRef.current?.focus();
  });
  // Centred as it opens, then its top edge stays put while it grows or
  // shrinks, so its buttons never move under the pointer; grown past the
  // window's bottom, its body scrolls.
  const [top, setTop] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el) setTop(Math.max(0, (window.innerHeight - el.getBoundingClientRect().height) / 2));
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const root = ref.current;
      if (!root) return;
      if (e.key === "Escape") {
        if (innermost()) latestClose.current();
        return;
      }
      if (e.key !== "Tab") return;
      const items = visibleFocusable(root);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const outside = !root.contains(document.activeElement);
      if (
        outside ||
        (e.shiftKey && document.activeElement === first) ||
        (!e.shiftKey && document.activeElement === last)
      ) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [innermost, latestClose]);
  return (
    <div
      role="presentation"
      className={`fixed inset-0 z-50 flex justify-center bg-black/42 ${top === null ? "items-center" : "items-start"}`}
      onMouseDown={() => onClose()}
    >
      {/* A press inside the dialog stops there, so the backdrop (which closes it) never sees it. */}
      {/* eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions */}
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className="flex flex-col max-h-[85vh] max-w-[calc(100vw-var(--pad-4))] rounded-box border border-edge-strong bg-panel-2"
        style={{
          width: `calc(${width} * var(--pad-1))`,
          ...(top === null ? {} : { marginTop: top, maxHeight: `calc(92.5vh - ${top}px)` }),
        }}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <div className="flex items-center gap-2 border-b border-edge px-4 py-3">
          <h2 id={titleId} className="text-heading font-semibold text-fg">
            {title}
          </h2>
          {help && <HelpTip label={title}>{help}</HelpTip>}
          <span className="flex-1" />
          <button ref={closeRef} type="button" className={looks.quiet("overlay")} onClick={onClose}>
            Close
          </button>
        </div>
        <div className="overflow-y-scroll p-4">{children}</div>
      </div>
    </div>
  );
}

export function ConfirmDialog({
  title,
  message,
  confirmLabel = "Delete",
  requireName,
  onConfirm,
  onCancel,
}: {
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  requireName?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const [typed, setTyped] = useState("");
  const matches = requireName === undefined || typed.trim() === requireName;
  return (
    <Dialog title={title} onClose={onCancel} width={105}>
      <p className="text-title text-fg-secondary [overflow-wrap:anywhere]">{message}</p>
      {requireName !== undefined && (
        <div className="mt-4">
          {/* The name as it is written, since it has to be typed exactly; whole, however long. */}
          <label htmlFor="confirm-name" className={fieldLabelLook("overlay")}>
            {"Type "}
            <span className="normal-case tracking-normal text-fg [overflow-wrap:anywhere]">{requireName}</span>
            {" to continue"}
          </label>
          <input
            id="confirm-name"
            autoFocus
            className={textFieldLook}
            placeholder=""
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || !matches) return;
              e.preventDefault();
              onConfirm();
            }}
          />
        </div>
      )}
      <div className="mt-4 flex items-center justify-end gap-2">
        {!matches && <span className="mr-auto text-label text-fg-secondary">The name has to match exactly.</span>}
        <button type="button" className={looks.secondary("overlay")} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={looks.destructive("overlay")} disabled={!matches} onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}

export function PopoverMenu({
  align,
  label,
  onClose,
  children,
}: {
  align: "left" | "right";
  label: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const latestClose = useLatest(onClose);
  const innermost = useEscapeLayer();
  useReturnFocus(() => ref.current?.querySelector<HTMLElement>("button")?.focus());
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const root = ref.current;
      if (!root) return;
      if (e.key === "Escape") {
        if (!innermost()) return;
        e.stopPropagation();
        latestClose.current();
        return;
      }
      if ((e.key === "ArrowDown" || e.key === "ArrowUp") && root.contains(document.activeElement)) {
        e.preventDefault();
        const buttons = [...root.querySelectorAll<HTMLElement>("button")];
        const at = buttons.indexOf(document.activeElement as HTMLElement);
        const next = (at + (e.key === "ArrowDown" ? 1 : -1) + buttons.length) % buttons.length;
        buttons[next]?.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [innermost, latestClose]);
  return (
    <div
      ref={ref}
      role="group"
      aria-label={label}
      className={`absolute top-[calc(100%+var(--pad-1))] ${align === "left" ? "left-0" : "right-0"} z-10 min-w-59 max-w-full rounded-box border border-edge-strong bg-panel-2 py-1`}
    >
      {children}
    </div>
  );
}

export function MenuItem({
  marker,
  label,
  qualifier,
  meta,
  onClick,
}: {
  marker?: ReactNode;
  label: string;
  qualifier?: string;
  meta?: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full min-h-7 items-center gap-2 px-3 py-1 text-body text-fg text-left hover:bg-highlight-chrome"
    >
      {marker}
      <span data-popover-label className="flex min-w-0 flex-1 items-baseline">
        {qualifier !== undefined && (
          <>
            <span data-popover-qualifier className="truncate text-fg-secondary shrink-[20]">
              {qualifier}
            </span>
            <span className="mx-1 text-fg-dim">·</span>
          </>
        )}
        <span className="truncate">{label}</span>
      </span>
      {meta !== undefined && <span className="text-label text-fg-secondary">{meta}</span>}
    </button>
  );
}

export function HelpTip({
  label,
  children,
  descriptionId,
}: {
  label: string;
  children: ReactNode;
  descriptionId?: string;
}) {
  const generated = useId();
  const id = descriptionId ?? generated;
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState({ left: 0, top: 0 });
  const button = useRef<HTMLButtonElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  // An open tip takes Escape before anything else; being a layer keeps the
  // launcher under it from taking the key as well.
  useEscapeLayer(open);
  const cancelClose = () => {
    if (closing.current) clearTimeout(closing.current);
    closing.current = null;
  };
  const show = () => {
    cancelClose();
    setOpen(true);
  };
  const leave = () => {
    cancelClose();
    closing.current = setTimeout(() => {
      if (document.activeElement !== button.current) setOpen(false);
    }, 150);
  };
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const b = button.current?.getBoundingClientRect();
      const t = tip.current?.getBoundingClientRect();
      if (!b || !t) return;
      const m = parseFloat(getComputedStyle(tip.current!.firstElementChild as Element).paddingTop) || 8;
      const left = Math.min(Math.max(b.left, m), window.innerWidth - t.width - m);
      const below = b.bottom + m;
      const top = below + t.height <= window.innerHeight - m ? below : Math.max(b.top - t.height - m, m);
      setPos({ left, top });
    };
    place();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setOpen(false);
    };
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!button.current?.contains(t) && !tip.current?.contains(t)) setOpen(false);
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onDown);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onDown);
    };
  }, [open]);
  useEffect(() => cancelClose, []);
  return (
    <>
      <button
        ref={button}
        type="button"
        className={`${looks.ghost()} p-1`}
        aria-label={`About ${label}`}
        aria-describedby={id}
        onMouseEnter={show}
        onMouseLeave={leave}
        onFocus={show}
        onBlur={() => setOpen(false)}
        onClick={show}
      >
        <Icon name="help" />
      </button>
      {open ? (
        createPortal(
          // Hovering the tip keeps it open, and a press on it stays off the dialog's backdrop.
          // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions
          <div
            ref={tip}
            id={id}
            role="tooltip"
            className="fixed z-50 w-80 max-w-[calc(100vw-var(--pad-4))] rounded-box border border-edge-strong bg-panel-2"
            style={{ left: pos.left, top: pos.top }}
            onMouseEnter={show}
            onMouseLeave={leave}
            onMouseDown={(e) => e.stopPropagation()}
          >
            <p className="p-2 text-body font-normal normal-case tracking-normal text-fg-secondary">{children}</p>
          </div>,
          document.body,
        )
      ) : (
        <span id={id} className="sr-only">
          {children}
        </span>
      )}
    </>
  );
}

export function FieldHeading({
  title,
  htmlFor,
  id,
  help,
  helpId,
}: {
  title: string;
  htmlFor?: string;
  id?: string;
  help: ReactNode;
  helpId?: string;
}) {
  return (
    <div className="flex items-center gap-1 mb-1">
      {htmlFor ? (
        <label htmlFor={htmlFor} id={id} className={fieldLabelLook("overlay", true)}>
          {title}
        </label>
      ) : (
        <span id={id} className={fieldLabelLook("overlay", true)}>
          {title}
        </span>
      )}
      <HelpTip label={title} descriptionId={helpId}>
        {help}
      </HelpTip>
    </div>
  );
}

export function SectionHeading({ title, id, help }: { title: string; id?: string; help: ReactNode }) {
  return (
    <div className="flex items-center gap-1 mb-2">
      <p id={id} className="text-body-lg text-fg">
        {title}
      </p>
      <HelpTip label={title}>{help}</HelpTip>
    </div>
  );
}
