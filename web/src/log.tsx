// How one log line's text is drawn: the prefix of Harbrine's own notes, styled
// spans with a readability floor for dark true colours, and the time of day.
// Text is always text: nothing here is ever parsed as markup.
import { memo, type CSSProperties } from "react";
import type { LogEntry } from "./model";
import type { Span } from "./types";
import { linear, luminance } from "./ui/format";

export const LOG_PREFIX = "harbrine: ";

const encode = (e: number) => {
  const v = e <= 0.0031308 ? e * 12.92 : 1.055 * e ** (1 / 2.4) - 0.055;
  return Math.min(255, Math.max(0, Math.floor(v * 255 + 0.5)));
};

export function liftDarkColour(rgb: [number, number, number]): string {
  const L = luminance(rgb);
  if (L >= 0.2) return `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`;
  if (L < 0.000001) {
    const g = encode(0.2);
    return `rgb(${g}, ${g}, ${g})`;
  }
  const [r, g, b] = rgb.map((c) => encode(Math.min(1, linear(c) * (0.2 / L))));
  return `rgb(${r}, ${g}, ${b})`;
}

function side(index: number | null, rgb: [number, number, number] | null): string | undefined {
  if (typeof index === "number") return `var(--ansi-${index})`;
  if (rgb) return liftDarkColour(rgb);
  return undefined;
}

export function spanStyle(span: Span): CSSProperties {
  let color = side(span.fg, span.fg_rgb);
  let background = side(span.bg, span.bg_rgb);
  if (span.dim && color === undefined) color = "var(--log-text-dim)";
  if (span.reverse) {
    [color, background] = [background ?? "var(--surface-inset)", color ?? "var(--log-text)"];
  }
  const style: CSSProperties = {};
  if (color) style.color = color;
  if (background) style.background = background;
  if (span.bold) style.fontWeight = 600;
  if (span.italic) style.fontStyle = "italic";
  if (span.underline) style.textDecoration = "underline";
  return style;
}

const two = (n: number) => String(n).padStart(2, "0");
export function timeOfDay(ts: number): string {
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export const LogLineContent = memo(function LogLineContent({
  entry,
}: {
  entry: Pick<LogEntry, "stream" | "text" | "spans">;
}) {
  if (entry.stream === "system") {
    const rest = entry.text.startsWith(LOG_PREFIX) ? entry.text.slice(LOG_PREFIX.length) : entry.text;
    return (
      <>
        <span className="log-prefix">{LOG_PREFIX}</span>
        {rest}
      </>
    );
  }
  const spans = entry.spans as Span[];
  if (spans && spans.length > 0)
    return (
      <>
        {spans.map((s, i) => (
          <span key={i} style={spanStyle(s)}>
            {s.text}
          </span>
        ))}
      </>
    );
  return <>{entry.text === "" ? " " : entry.text}</>;
});
