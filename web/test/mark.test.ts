import { describe, expect, it } from "vitest";
import { MARK_FRAMES, MARK_TIMING, restingFrame } from "../src/mark";
import svg from "../src/assets/mark-rest.svg?raw";

describe("favicon", () => {
  it("draws the rest frame of the mark, layer by layer", () => {
    const layers: { role: string; rects: { x: number; y: number; width: number; height: number }[] }[] = [];
    for (const m of svg.matchAll(/<rect class="(\w+)" x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)"\/>/g)) {
      const rect = { x: +m[2], y: +m[3], width: +m[4], height: +m[5] };
      if (layers.at(-1)?.role === m[1]) layers.at(-1)!.rects.push(rect);
      else layers.push({ role: m[1], rects: [rect] });
    }
    expect(layers).toEqual(MARK_FRAMES.rest[0]);
    expect(layers.map((l) => l.role)).toEqual(["ink", "rim", "hole", "ink"]);
  });

  it("carries its own colours for both system appearances", () => {
    const [dark, light] = svg.split("prefers-color-scheme: light");
    expect(dark).toMatch(/--ink: #FF9052; --rim: #E4E8EE; --hole: #08090C;/);
    expect(light).toMatch(/--ink: #DD5F22; --rim: #161B22; --hole: #F5F7FA;/);
    expect(svg).toMatch(/viewBox="0 0 16 16"/);
    expect(svg).toMatch(/shape-rendering="crispEdges"/);
  });
});

describe("mark frames", () => {
  it.each([
    ["rest", 1],
    ["running", 4],
    ["scanning", 8],
    ["waiting", 6],
    ["filling", 6],
    ["alert", 2],
    ["settled", 2],
    ["error", 8],
    ["crash", 6],
    ["stopped", 1],
    ["sleeping", 1],
    ["offline", 1],
    ["muted", 1],
  ] as const)("%s has %i frames on the grid", (state, count) => {
    expect(MARK_FRAMES[state]).toHaveLength(count);
    for (const frame of MARK_FRAMES[state])
      for (const layer of frame)
        for (const r of layer.rects) {
          expect(r.x >= 0 && r.y >= 0 && r.x + r.width <= 16 && r.y + r.height <= 16).toBe(true);
        }
  });

  it("a shot that holds rests on its last frame, everything else on its first", () => {
    expect(restingFrame("crash")).toBe(5);
    expect(restingFrame("settled")).toBe(1);
    expect(restingFrame("alert")).toBe(0);
    expect(restingFrame("running")).toBe(0);
    expect(MARK_TIMING.alert).toEqual({ kind: "shot", frameMs: 180, shots: 2, holds: false });
  });
});
