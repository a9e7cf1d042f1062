// Banner presets as painted swatches, the project editor's banner chooser and
// its header preview.
import { useState } from "react";
import { BANNER_PRESETS, type BannerPreset } from "../model";
import { looks } from "./controls";

/** The banner variables of a preset, for an element painting a banner. */
export const bannerStyle = (preset: BannerPreset) => ({
  ["--banner-1" as string]: `var(--banner-${preset}-1)`,
  ["--banner-2" as string]: `var(--banner-${preset}-2)`,
  ["--banner-3" as string]: `var(--banner-${preset}-3)`,
  ["--banner-4" as string]: `var(--banner-${preset}-4)`,
});

const presetOf = (value: string): (typeof BANNER_PRESETS)[number] =>
  BANNER_PRESETS.find((p) => p.id === value) ?? BANNER_PRESETS[0];

export function BannerSwatch({ preset, width, height }: { preset: BannerPreset; width: string; height: string }) {
  return (
    <span
      aria-hidden="true"
      data-swatch={preset}
      className="banner-ink banner-sweep-only inline-block shrink-0 rounded-box border border-edge"
      style={{ ...bannerStyle(preset), width, height }}
    />
  );
}

export function BannerPicker({
  value,
  onChange,
  labelId,
}: {
  value: string;
  onChange: (id: BannerPreset) => void;
  labelId: string;
}) {
  const [open, setOpen] = useState(false);
  const current = presetOf(value);
  return (
    <div className="flex flex-col gap-1.5">
      <button
        type="button"
        data-banner-trigger=""
        aria-expanded={open}
        aria-labelledby={labelId}
        aria-describedby={`${labelId}-current`}
        className={`${looks.secondary("overlay")} w-full justify-start`}
        onClick={() => setOpen(!open)}
      >
        <BannerSwatch preset={current.id} width="22px" height="22px" />
        <span id={`${labelId}-current`}>{current.label}</span>
      </button>
      {open && (
        <div
          role="group"
          aria-labelledby={labelId}
          className="flex flex-wrap gap-2 rounded-box border border-edge-strong bg-panel p-2"
        >
          {BANNER_PRESETS.map((preset) => (
            <button
              key={preset.id}
              type="button"
              aria-pressed={preset.id === value}
              title={`Banner ${preset.label}`}
              aria-label={`Banner ${preset.label}`}
              data-kind="swatch"
              data-recovers="Pick another banner"
              className={`rounded-box border p-0.5 ${preset.id === current.id ? "border-accent" : "border-transparent hover:border-accent-line"}`}
              onClick={() => {
                onChange(preset.id);
                setOpen(false);
              }}
            >
              <BannerSwatch preset={preset.id} width="calc(var(--pad-1) * 10)" height="calc(var(--pad-1) * 7)" />
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function BannerPreview({ preset, name, monogram }: { preset: BannerPreset; name: string; monogram: string }) {
  return (
    <div
      data-banner-preview={preset}
      className="banner-ink banner-sweep-only flex items-center gap-2 rounded-box border border-edge px-3 py-4"
      style={bannerStyle(preset)}
    >
      <span
        aria-hidden="true"
        className="flex shrink-0 items-center justify-center rounded-box border border-edge-strong bg-shell text-label-micro font-semibold uppercase tracking-label text-fg-secondary"
        style={{ width: "calc(24px * var(--text-scale))", height: "calc(24px * var(--text-scale))" }}
      >
        {monogram}
      </span>
      <span className="min-w-0 truncate font-mono text-title text-fg">{name}</span>
    </div>
  );
}
