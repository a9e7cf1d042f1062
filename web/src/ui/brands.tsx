// The framework marks shown on chips, cards and the service editor. The paths
// come from simple-icons (each a single path on a 24 × 24 view box); only these
// twelve are imported, so the rest of the package stays out of the bundle.
import {
  siAngular,
  siAstro,
  siExpress,
  siNestjs,
  siNextdotjs,
  siNodedotjs,
  siNuxt,
  siPython,
  siReact,
  siRust,
  siSvelte,
  siVuedotjs,
} from "simple-icons";
import { useAppliedFlavour, type AppliedFlavour } from "../theme";
import { luminance, parseHex } from "./format";

export interface BrandIcon {
  name: string;
  hex: string;
  path: string;
}

const brand = (name: string, hex: string, icon: { path: string }): BrandIcon => ({ name, hex, path: icon.path });

/** The words the core's detection produces, with the colour each mark is drawn in. */
export const BRAND_ICONS: Record<string, BrandIcon> = {
  react: brand("React", "61DAFB", siReact),
  vue: brand("Vue.js", "4FC08D", siVuedotjs),
  svelte: brand("Svelte", "FF3E00", siSvelte),
  nextjs: brand("Next.js", "000000", siNextdotjs),
  nuxt: brand("Nuxt", "00DC82", siNuxt),
  angular: brand("Angular", "0F0F11", siAngular),
  astro: brand("Astro", "BC52EE", siAstro),
  nestjs: brand("NestJS", "E0234E", siNestjs),
  express: brand("Express", "0A0A0A", siExpress),
  rust: brand("Rust", "000000", siRust),
  python: brand("Python", "3776AB", siPython),
  node: brand("Node.js", "5FA04E", siNodedotjs),
};

export const brandIcon = (word: string | null | undefined): BrandIcon | null =>
  word && Object.hasOwn(BRAND_ICONS, word) ? BRAND_ICONS[word] : null;

const contrast = (a: number, b: number) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);

/** The ink a mark is drawn in: near-black marks turn white off the light flavour, near-white ones black on it. */
export function badgeInk(hex: string, flavour: AppliedFlavour): { ink: string; brand: boolean } {
  const rgb = parseHex(hex);
  if (!rgb) return { ink: hex, brand: true };
  const l = luminance(rgb);
  const nearBlack = contrast(l, 0) < 1.5;
  const nearWhite = !nearBlack && contrast(l, 1) < 1.5;
  if (nearBlack && flavour !== "light") return { ink: "FFFFFF", brand: false };
  if (nearWhite && flavour === "light") return { ink: "000000", brand: false };
  return { ink: hex, brand: true };
}

const urlCache = new Map<string, string>();
export function brandIconUrl(ink: string, path: string): string {
  const key = `${ink}|${path.length}|${path.slice(0, 24)}`;
  let url = urlCache.get(key);
  if (url === undefined) {
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#${ink}"><path d="${path}"/></svg>`;
    url = `data:image/svg+xml,${encodeURIComponent(svg)}`;
    urlCache.set(key, url);
  }
  return url;
}

const scaled = (px: number) => `calc(${px}px * var(--text-scale))`;

export function FrameworkBadge({
  framework,
  detecting = false,
  size,
  showEmpty = false,
  boxed = true,
}: {
  framework: string | null | undefined;
  detecting?: boolean;
  size: number;
  showEmpty?: boolean;
  boxed?: boolean;
}) {
  const flavour = useAppliedFlavour();
  const icon = detecting ? null : brandIcon(framework);
  const outer = boxed ? size : Math.round(size * 1.4);
  const mark = boxed ? Math.round((size * 4) / 7) : size;
  const box = { width: scaled(outer), height: scaled(outer) };
  // Rows keep their alignment whether or not a service has a mark.
  if (!icon && !showEmpty)
    return <span data-framework-slot="" aria-hidden="true" className="invisible inline-block shrink-0" style={box} />;
  const ink = icon ? badgeInk(icon.hex, flavour) : null;
  return (
    <span
      data-framework={detecting ? "detecting" : icon ? framework! : "none"}
      data-framework-ink={ink?.ink}
      data-framework-brand={icon?.hex}
      className={`inline-flex shrink-0 items-center justify-center ${boxed ? "overflow-hidden rounded-box border border-edge bg-shell" : ""}`}
      style={box}
    >
      {icon && ink ? (
        <img
          alt=""
          data-framework-mark={icon.hex}
          src={brandIconUrl(ink.ink, icon.path)}
          style={{ width: scaled(mark), height: scaled(mark) }}
        />
      ) : (
        <span className="text-body text-fg-secondary">?</span>
      )}
    </span>
  );
}

/** The service editor's badge, captioned with what was found. */
export function FrameworkCaption({
  framework,
  detecting,
}: {
  framework: string | null | undefined;
  detecting: boolean;
}) {
  const icon = detecting ? null : brandIcon(framework);
  return (
    <span className="inline-flex flex-col items-center gap-1">
      <FrameworkBadge framework={framework} detecting={detecting} size={28} boxed showEmpty />
      <span data-framework-caption="" className="whitespace-nowrap text-label text-fg-secondary">
        {detecting ? "Detecting…" : (icon?.name ?? "Not detected")}
      </span>
    </span>
  );
}
