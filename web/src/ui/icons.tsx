// The stroke icon set: paths on a 16 × 16 view box, no fill, drawn in the
// current text colour.
export const ICONS = {
  help: ["M6 6a2 2 0 1 1 2.8 1.8C8.3 8 8 8.4 8 9v.5", "M8 11.5v1"],
  start: ["M5 3.5v9l7-4.5z"],
  stop: ["M4.5 4.5h7v7h-7z"],
  download: ["M8 2.5v8", "M4.5 7.5 8 11l3.5-3.5", "M3 13.5h10"],
  restart: ["M12.5 8a4.5 4.5 0 1 1-1.3-3.2", "M12.5 2.5v2.8H9.7"],
  logs: ["M3 4h10", "M3 8h10", "M3 12h6"],
  clear: ["M3.5 4.5h9", "M6 4.5V3h4v1.5", "M5 4.5l.6 8.5h4.8l.6-8.5"],
  edit: ["M3 13h3l7-7-3-3-7 7z", "M9 4l3 3"],
  delete: ["M3.5 4.5h9", "M6 4.5V3h4v1.5", "M5 4.5l.6 8.5h4.8l.6-8.5", "M7 7v4", "M9 7v4"],
  finder: ["M2.5 4h4l1 1.5h6v7h-11z"],
  editor: ["M5.5 5 2.5 8l3 3", "M10.5 5l3 3-3 3", "M9 3.5 7 12.5"],
  home: ["M2.5 7.5 8 3l5.5 4.5", "M4 6.5v6.5h8V6.5"],
  gear: [
    "M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z",
    "M8 1.5v2",
    "M8 12.5v2",
    "M1.5 8h2",
    "M12.5 8h2",
    "M3.4 3.4l1.4 1.4",
    "M11.2 11.2l1.4 1.4",
    "M3.4 12.6l1.4-1.4",
    "M11.2 4.8l1.4-1.4",
  ],
  copy: ["M5.5 5.5h7v7h-7z", "M3.5 10.5v-7h7"],
  menu: ["M3 4.5h10", "M3 8h10", "M3 11.5h10"],
  db: [
    "M3.5 4c0-1 2-1.5 4.5-1.5s4.5.5 4.5 1.5-2 1.5-4.5 1.5S3.5 5 3.5 4z",
    "M3.5 4v8c0 1 2 1.5 4.5 1.5s4.5-.5 4.5-1.5V4",
    "M3.5 8c0 1 2 1.5 4.5 1.5s4.5-.5 4.5-1.5",
  ],
  seed: ["M8 13.5V8", "M8 8c0-3 2-4.5 5-4.5 0 3-2 4.5-5 4.5z", "M8 9.5c0-2-1.5-3.5-4.5-3.5 0 2 1.5 3.5 4.5 3.5z"],
  check: ["M3 8.5l3 3 7-7"],
  reset: ["M3.5 8a4.5 4.5 0 1 0 1.3-3.2", "M3.5 2.5v2.8h2.8"],
  server: ["M2.5 3h11v4h-11z", "M2.5 9h11v4h-11z", "M5 5h.5", "M5 11h.5"],
  globe: [
    "M8 2.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11z",
    "M2.5 8h11",
    "M8 2.5c1.5 1.5 2.2 3.4 2.2 5.5S9.5 12 8 13.5C6.5 12 5.8 10.1 5.8 8S6.5 4 8 2.5z",
  ],
  term: ["M2.5 3h11v10h-11z", "M5 6.5l2 1.5-2 1.5", "M8.5 10h2.5"],
  box: ["M2.5 5 8 2.5 13.5 5v6L8 13.5 2.5 11z", "M2.5 5 8 7.5 13.5 5", "M8 7.5v6"],
  disclosed: ["M4 6l4 4 4-4"],
  folded: ["M6 4l4 4-4 4"],
  close: ["M4 4l8 8", "M12 4l-8 8"],
  minimize: ["M3.5 8h9"],
  maximize: ["M3.5 3.5h9v9h-9z"],
  restore: ["M3.5 5.5h7v7h-7z", "M5.5 3.5h7v7"],
  plus: ["M8 3v10", "M3 8h10"],
  search: ["M7 3a4 4 0 1 0 0 8 4 4 0 0 0 0-8z", "M10 10l3.5 3.5"],
  sidebar: ["M2.5 3h11v10h-11z", "M6 3v10"],
  pencil: ["M3 13l1-3.5L10.5 3 13 5.5 6.5 12z", "M9 4.5 11.5 7"],
} as const satisfies Record<string, readonly string[]>;

export type IconName = keyof typeof ICONS;
export const ACTION_ICONS: IconName[] = ["db", "seed", "check", "reset", "server", "globe", "term", "box"];
export const isIconName = (name: string): name is IconName => name in ICONS;

export function Icon({ name, size = 4 }: { name: IconName; size?: 3 | 4 }) {
  return (
    <svg
      viewBox="0 0 16 16"
      aria-hidden="true"
      className={`${size === 4 ? "size-4" : "size-3"} shrink-0`}
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="square"
    >
      {ICONS[name].map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

export function ProgressRing({ percent }: { percent: number | null }) {
  const dash = percent === null ? 28 : Math.max(0, Math.min(100, percent));
  return (
    <svg
      viewBox="0 0 16 16"
      aria-hidden="true"
      className={`size-4 shrink-0 ${percent === null ? "update-indeterminate" : ""}`}
    >
      <circle
        cx="8"
        cy="8"
        r="5.5"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.4}
        pathLength={100}
        strokeDasharray={`${dash} ${100 - dash}`}
        transform="rotate(-90 8 8)"
        opacity={dash === 0 ? 0 : 1}
      />
    </svg>
  );
}
