import { useEffect, useState } from "react";
import { useLatest } from "../latest";
import { MARK_COLOURS, MARK_FRAMES, MARK_TIMING, PRODUCT_NAME, restingFrame, type MarkState } from "../mark";

const prefersReducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

const animates = (state: MarkState, still: boolean) =>
  MARK_TIMING[state].kind !== "static" && MARK_FRAMES[state].length > 1 && !still && !prefersReducedMotion();

/** A mark that plays starts at its first frame; one that does not move rests. */
const firstFrame = (state: MarkState, still: boolean) => (animates(state, still) ? 0 : restingFrame(state));

export function useMarkFrame(state: MarkState, onDone?: () => void, still = false): number {
  const done = useLatest(onDone);
  // Each change of the state starts a new run of its frames. Only the render
  // that sees the change counts the run, and nothing else writes the count, so
  // it holds; a frame carries the run that drew it, so a tick of an earlier run
  // still queued when the state changed is never shown in the new one.
  const [drawing, setDrawing] = useState({ state, still, run: 0 });
  let run = drawing.run;
  if (drawing.state !== state || drawing.still !== still) {
    run += 1;
    setDrawing({ state, still, run });
  }
  const [tick, setTick] = useState<{ run: number; frame: number } | null>(null);
  useEffect(() => {
    const timing = MARK_TIMING[state];
    if (timing.kind === "static" || !animates(state, still)) return;
    const count = MARK_FRAMES[state].length;
    let step = 0;
    const limit = timing.kind === "shot" ? timing.shots * count - 1 : Infinity;
    const timer = setInterval(() => {
      if (step >= limit) {
        clearInterval(timer);
        if (timing.kind === "shot" && !timing.holds) done.current?.();
        return;
      }
      step += 1;
      setTick({ run, frame: step % count });
    }, timing.frameMs);
    return () => clearInterval(timer);
  }, [run, state, still, done]);
  return tick?.run === run ? tick.frame : firstFrame(state, still);
}

export function StatusMark({
  state,
  size,
  on = "base",
  mono = false,
  still = false,
  onDone,
}: {
  state: MarkState;
  size: number;
  on?: "base" | "raised";
  mono?: boolean;
  still?: boolean;
  onDone?: () => void;
}) {
  const index = useMarkFrame(state, onDone, still);
  const frame = MARK_FRAMES[state][index] ?? MARK_FRAMES[state][0];
  const bob = state === "sleeping" && !still;
  return (
    <svg
      viewBox="0 0 16 16"
      width={size}
      height={size}
      aria-hidden="true"
      shapeRendering="crispEdges"
      data-mark={state}
      className={`block shrink-0 grow-0 ${bob ? "mark-bob" : ""}`}
      style={{
        ["--mark-hole" as string]: on === "raised" ? "var(--surface-raised)" : "var(--surface-base)",
        ...(bob ? { ["--mark-bob" as string]: `${size / 16}px` } : {}),
      }}
    >
      {frame.map((layer, i) =>
        layer.rects.map((r, j) => (
          <rect
            key={`${i}-${j}`}
            x={r.x}
            y={r.y}
            width={r.width}
            height={r.height}
            fill={mono && layer.role !== "hole" ? "currentColor" : MARK_COLOURS[layer.role]}
          />
        )),
      )}
    </svg>
  );
}

export function TitleLockup() {
  return (
    <span className="flex items-center gap-2" data-lockup="title">
      <StatusMark state="rest" size={18} on="raised" />
      <span className="font-sans text-body-lg font-bold text-fg">{PRODUCT_NAME}</span>
    </span>
  );
}

export function EmptyLockup({ on = "base" }: { on?: "base" | "raised" }) {
  return (
    <div className="flex flex-col items-center gap-2">
      <StatusMark state="sleeping" size={64} on={on} still />
      <h1 className="font-sans text-display font-semibold tracking-display text-fg">{PRODUCT_NAME}</h1>
    </div>
  );
}
