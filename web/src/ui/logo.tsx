// Project logos: a stored image read through the core, or a two-letter monogram.
import { useEffect, useState } from "react";
import { BackendApi } from "../bridge";
import type { Project } from "../types";

/** Two letters for a name: the first of each of its first two words, or the first two of its one word. */
export function monogram(name: string): string {
  const words = name.split(/[^\p{L}\p{N}]+/u).filter((w) => w !== "");
  const letters = words.length >= 2 ? [...words[0]][0] + [...words[1]][0] : [...(words[0] ?? "")].slice(0, 2).join("");
  return letters === "" ? "??" : letters.toUpperCase();
}

/** The data URL of a stored logo, or null; a reply for a logo since replaced is dropped. */
export function useProjectLogo(fileName: string | null | undefined): string | null {
  const [loaded, setLoaded] = useState<{ name: string; url: string | null } | null>(null);
  useEffect(() => {
    if (!fileName) return;
    let current = true;
    BackendApi.readProjectLogo(fileName).then(
      (url) => current && setLoaded({ name: fileName, url: url ?? null }),
      (error) => {
        console.error("logo:", error);
        if (current) setLoaded({ name: fileName, url: null });
      },
    );
    return () => {
      current = false;
    };
  }, [fileName]);
  return fileName && loaded?.name === fileName ? loaded.url : null;
}

const FRAME = "shrink-0 rounded-box border border-edge bg-shell";

/** The logo at `size` (a CSS length that already carries the text scale), square. */
export function ProjectLogo({
  project,
  size,
  ratio,
}: {
  project: Pick<Project, "name" | "logo">;
  size: string;
  ratio?: number;
}) {
  const url = useProjectLogo(project.logo);
  // A stored file that is no image (a text file named .png) fails only here.
  const [broken, setBroken] = useState<string | null>(null);
  if (url && broken !== url)
    return (
      <img
        alt=""
        data-logo=""
        src={url}
        className={`${FRAME} object-cover`}
        style={{ width: size, height: size }}
        onError={() => {
          console.error("logo:", `${project.logo} is not an image`);
          setBroken(url);
        }}
      />
    );
  return (
    <span
      aria-hidden="true"
      data-logo=""
      className={`${FRAME} flex items-center justify-center text-label-micro font-semibold uppercase tracking-label text-fg-secondary`}
      style={{
        width: size,
        height: size,
        fontSize: ratio ? `max(var(--size-label-micro), calc(${size} * ${ratio}))` : undefined,
      }}
    >
      {monogram(project.name)}
    </span>
  );
}
