// The product mark: pixel frames on a 16 × 16 grid, painted layer by layer in
// colour roles that resolve to design tokens.

export type MarkRole =
  | "ink"
  | "inkDim"
  | "rim"
  | "dim"
  | "off"
  | "hole"
  | "danger"
  | "settled"
  | "tail1"
  | "tail2"
  | "crash2"
  | "crash3"
  | "crash4";
export type Rect = { x: number; y: number; width: number; height: number };
export type MarkLayer = { role: MarkRole; rects: Rect[] };
export type MarkFrame = MarkLayer[];
export type MarkState =
  | "rest"
  | "running"
  | "scanning"
  | "waiting"
  | "filling"
  | "alert"
  | "settled"
  | "error"
  | "crash"
  | "stopped"
  | "sleeping"
  | "offline"
  | "muted";

export const MARK_COLOURS: Record<MarkRole, string> = {
  ink: "var(--interaction)",
  inkDim: "var(--mark-ink-dim)",
  rim: "var(--text-primary)",
  dim: "var(--text-dim)",
  off: "var(--state-stopped)",
  hole: "var(--mark-hole, var(--surface-base))",
  danger: "var(--mark-danger)",
  settled: "var(--state-running)",
  tail1: "var(--mark-radar-1)",
  tail2: "var(--mark-radar-2)",
  crash2: "var(--mark-crash-2)",
  crash3: "var(--mark-crash-3)",
  crash4: "var(--mark-crash-4)",
};

const r = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

// The figure: a lantern-like body with a cap, a rim bar across its lower part
// and a foot below it; an eye slot at the top and a window in the body.
const BODY = [r(5, 1, 6, 1), r(4, 2, 8, 8), r(3, 12, 10, 3)];
const BAR = [r(2, 10, 12, 2)];
const EYE = r(6, 3, 4, 2);
const WINDOW = r(6, 6, 4, 3);
const PUPILS = [r(7, 4, 1, 1), r(8, 4, 1, 1)];

const REST: MarkFrame = [
  { role: "ink", rects: BODY },
  { role: "rim", rects: BAR },
  { role: "hole", rects: [EYE, WINDOW] },
  { role: "ink", rects: PUPILS },
];

const recolour = (frame: MarkFrame, map: Partial<Record<MarkRole, MarkRole>>, which?: number[]): MarkFrame =>
  frame.map((l, i) => (which && !which.includes(i) ? l : { ...l, role: map[l.role] ?? l.role }));
const shiftFoot = (dx: number): Rect[] => [BODY[0], BODY[1], r(3 + dx, 12, 10, 3)];
const lines = (len: number): Rect[] => [r(0, 12, 1, len), r(15, 12, 1, len)];

const running: MarkFrame[] = [
  [{ role: "ink", rects: shiftFoot(-1) }, REST[1], REST[2], REST[3]],
  [{ role: "ink", rects: shiftFoot(1) }, REST[1], REST[2], REST[3], { role: "dim", rects: lines(1) }],
  [REST[0], REST[1], REST[2], REST[3], { role: "dim", rects: lines(3) }],
  REST,
];

// Radar head positions around the window, clockwise from the top.
const SWEEP: [number, number][] = [
  [7, 6],
  [9, 6],
  [9, 7],
  [9, 8],
  [8, 8],
  [6, 8],
  [6, 7],
  [6, 6],
];
const scanning: MarkFrame[] = SWEEP.map((_, i) => {
  const at = (k: number) => SWEEP[(i - k + SWEEP.length) % SWEEP.length];
  return [
    { role: "off", rects: [BODY[0], BODY[1]] },
    { role: "ink", rects: [BODY[2]] },
    REST[1],
    REST[2],
    REST[3],
    { role: "tail2", rects: [r(at(2)[0], at(2)[1], 1, 1)] },
    { role: "tail1", rects: [r(at(1)[0], at(1)[1], 1, 1)] },
    { role: "ink", rects: [r(at(0)[0], at(0)[1], 1, 1)] },
  ];
});

const waiting: MarkFrame[] = Array.from({ length: 6 }, (_, i) => [
  REST[0],
  REST[1],
  REST[2],
  REST[3],
  { role: "ink", rects: [r(6, 7, 1, 1), r(9, 7, 1, 1)] },
  { role: "inkDim", rects: i === 0 ? [] : [r(7, 9 - Math.min(i, 3), 2, Math.min(i, 3))] },
]);

const filling: MarkFrame[] = Array.from({ length: 6 }, (_, i) =>
  i === 5
    ? REST
    : [
        { role: "off", rects: BODY },
        { role: i >= 4 ? "rim" : "dim", rects: BAR },
        REST[2],
        { role: "ink", rects: [r(3, 15 - (i + 1) * 2, 10, Math.min((i + 1) * 2, 3)), ...PUPILS] },
      ],
);

const dangerFigure = recolour(REST, { ink: "danger" }, [0, 3]);
const alert: MarkFrame[] = [
  [...dangerFigure, { role: "danger", rects: [r(7, 6, 2, 3)] }, { role: "dim", rects: lines(2) }],
  [
    dangerFigure[0],
    { role: "danger", rects: BAR },
    dangerFigure[2],
    dangerFigure[3],
    { role: "danger", rects: [r(7, 6, 2, 3)] },
  ],
];

const settled: MarkFrame[] = [
  REST,
  [
    { role: "settled", rects: BODY },
    REST[1],
    { role: "hole", rects: [EYE, r(6, 7, 1, 1), r(7, 8, 1, 1), r(8, 7, 1, 1), r(9, 6, 1, 1)] },
    { role: "settled", rects: PUPILS },
  ],
];

const error: MarkFrame[] = Array.from({ length: 8 }, (_, i) => {
  const x = 4 + (i % 6);
  return [
    ...dangerFigure.slice(0, 2),
    { role: "hole", rects: [EYE, r(x, 7, 3, 1), r(x + 1, 6, 1, 3)] },
    dangerFigure[3],
  ];
});

const crash: MarkFrame[] = [
  REST,
  [{ role: "ink", rects: BODY.map((b) => ({ ...b, x: b.x + 1 })) }, REST[1], REST[2], REST[3]],
  recolour(REST, { ink: "crash2" }),
  [...recolour(REST, { ink: "crash3" }), { role: "hole", rects: [r(5, 2, 1, 2)] }],
  [...recolour(REST, { ink: "crash4" }), { role: "hole", rects: [r(5, 2, 1, 3), r(10, 5, 1, 3)] }],
  [
    { role: "danger", rects: [BODY[0], BODY[1], r(2, 13, 10, 3)] },
    { role: "rim", rects: [r(2, 10, 5, 2), r(9, 11, 5, 2)] },
    { role: "hole", rects: [EYE, WINDOW, r(5, 2, 1, 3), r(10, 5, 1, 3)] },
    { role: "danger", rects: PUPILS },
  ],
];

const stopped: MarkFrame = [
  { role: "off", rects: [BODY[0], BODY[1]] },
  { role: "dim", rects: [BAR[0], BODY[2]] },
  REST[2],
  { role: "off", rects: PUPILS },
];
const sleeping: MarkFrame = [
  { role: "inkDim", rects: BODY },
  { role: "dim", rects: BAR },
  { role: "hole", rects: [r(6, 4, 4, 1), WINDOW] },
];
const offline: MarkFrame = [
  {
    role: "off",
    rects: [
      r(5, 1, 6, 1),
      r(4, 2, 1, 8),
      r(11, 2, 1, 8),
      r(4, 9, 8, 1),
      r(3, 12, 1, 3),
      r(12, 12, 1, 3),
      r(3, 14, 10, 1),
    ],
  },
  { role: "dim", rects: [r(2, 10, 5, 2), r(9, 10, 5, 2)] },
];
const muted: MarkFrame = [
  ...REST,
  { role: "danger", rects: Array.from({ length: 14 }, (_, i) => r(14 - i, 1 + i, 1, 1)) },
];

export const MARK_FRAMES: Record<MarkState, MarkFrame[]> = {
  rest: [REST],
  running,
  scanning,
  waiting,
  filling,
  alert,
  settled,
  error,
  crash,
  stopped: [stopped],
  sleeping: [sleeping],
  offline: [offline],
  muted: [muted],
};

export type MarkTiming =
  | { kind: "static" }
  | { kind: "loop"; frameMs: number }
  | { kind: "shot"; frameMs: number; shots: number; holds: boolean };

export const MARK_TIMING: Record<MarkState, MarkTiming> = {
  rest: { kind: "static" },
  running: { kind: "loop", frameMs: 180 },
  scanning: { kind: "loop", frameMs: 150 },
  waiting: { kind: "loop", frameMs: 300 },
  filling: { kind: "loop", frameMs: 200 },
  alert: { kind: "shot", frameMs: 180, shots: 2, holds: false },
  settled: { kind: "shot", frameMs: 600, shots: 1, holds: true },
  error: { kind: "loop", frameMs: 110 },
  crash: { kind: "shot", frameMs: 240, shots: 1, holds: true },
  stopped: { kind: "static" },
  sleeping: { kind: "static" },
  offline: { kind: "static" },
  muted: { kind: "static" },
};

export function restingFrame(state: MarkState): number {
  const t = MARK_TIMING[state];
  return t.kind === "shot" && t.holds ? MARK_FRAMES[state].length - 1 : 0;
}

export const PRODUCT_NAME = "Harbrine";
