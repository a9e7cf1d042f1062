// Contrast checks of state colours and the metric formatters.
import type { MetricsSample } from "../types";
import type { AppliedFlavour } from "../theme";

export type Surface = "base" | "raised" | "overlay" | "wash" | "log";
export const SURFACE_BACKGROUND: Record<Surface, string> = {
  base: "--surface-base",
  raised: "--surface-raised",
  overlay: "--surface-overlay",
  wash: "--state-crashed-wash",
  log: "--log-raised",
};

const contrastCache = new Map<string, boolean>();

// Six-digit hex only; three-digit colours (the light flavour's #fff, or what a
// minifier shortens) are expanded first.
export function parseHex(value: string): [number, number, number] | null {
  let hex = value.trim().replace(/^#/, "");
  if (/^[0-9a-f]{3}$/i.test(hex)) hex = hex.replace(/./g, (c) => c + c);
  if (!/^[0-9a-f]{6}$/i.test(hex)) return null;
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

export const linear = (c: number) => {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};
export const luminance = ([r, g, b]: [number, number, number]) =>
  0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);

export function meetsContrast(variable: string, surface: Surface, flavour: AppliedFlavour): boolean {
  const key = `${variable}|${surface}|${flavour}`;
  const cached = contrastCache.get(key);
  if (cached !== undefined) return cached;
  const style = getComputedStyle(document.documentElement);
  const fg = parseHex(style.getPropertyValue(variable));
  const bg = parseHex(style.getPropertyValue(SURFACE_BACKGROUND[surface]));
  let answer = false;
  if (fg && bg) {
    const [a, b] = [luminance(fg), luminance(bg)];
    answer = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) >= 4.5;
  }
  contrastCache.set(key, answer);
  return answer;
}
export const clearContrastCache = () => contrastCache.clear();

export const SURFACE_SECONDARY: Record<Surface, string> = {
  base: "var(--text-dim)",
  raised: "var(--text-dim)",
  overlay: "var(--text-secondary)",
  wash: "var(--text-secondary)",
  log: "var(--log-text-dim)",
};

export function formatCpu(percent: number): string {
  if (percent <= 0) return "0%";
  if (percent < 1) return `${percent.toFixed(1)}%`;
  return `${Math.round(percent)}%`;
}
export function formatMemory(bytes: number): string {
  const mb = bytes / 1048576;
  if (mb < 1024) return `${Math.round(mb)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}
export function sumMetrics(samples: MetricsSample[]): MetricsSample {
  return samples.reduce((a, s) => ({ cpu: a.cpu + s.cpu, mem_bytes: a.mem_bytes + s.mem_bytes }), {
    cpu: 0,
    mem_bytes: 0,
  });
}
