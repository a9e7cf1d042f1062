import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import * as simpleIcons from "simple-icons";
import { BRAND_ICONS, FrameworkBadge, FrameworkCaption, badgeInk, brandIconUrl } from "../src/ui/brands";
import { ProjectLogo, monogram } from "../src/ui/logo";
import { settle, standIn } from "./fixtures";

const setFlavour = (f: "light" | "dark") => document.documentElement.setAttribute("data-flavour", f);
afterEach(() => document.documentElement.removeAttribute("data-flavour"));

describe("framework badges", () => {
  it("each word's colour is the package's own, and its mark is the package's path", () => {
    const slugs: Record<string, keyof typeof simpleIcons> = {
      react: "siReact",
      vue: "siVuedotjs",
      svelte: "siSvelte",
      nextjs: "siNextdotjs",
      nuxt: "siNuxt",
      angular: "siAngular",
      astro: "siAstro",
      nestjs: "siNestjs",
      express: "siExpress",
      rust: "siRust",
      python: "siPython",
      node: "siNodedotjs",
    };
    expect(Object.keys(BRAND_ICONS).sort()).toEqual(Object.keys(slugs).sort());
    for (const [word, slug] of Object.entries(slugs)) {
      const icon = simpleIcons[slug] as { hex: string; path: string };
      expect([word, BRAND_ICONS[word].hex]).toEqual([word, icon.hex]);
      expect(BRAND_ICONS[word].path).toBe(icon.path);
    }
  });

  it.each([
    ["61DAFB", "dark", "61DAFB", true],
    ["61DAFB", "light", "61DAFB", true],
    ["000000", "dark", "FFFFFF", false],
    ["000000", "light", "000000", true],
    ["0F0F11", "dark", "FFFFFF", false],
    ["0A0A0A", "dark", "FFFFFF", false],
    ["3776AB", "dark", "3776AB", true],
    ["FAFAFA", "light", "000000", false],
    ["FAFAFA", "dark", "FAFAFA", true],
  ] as const)("badgeInk(%s, %s) is %s", (hex, flavour, ink, brand) => {
    expect(badgeInk(hex, flavour)).toEqual({ ink, brand });
  });

  it("only Angular, Express, Next.js and Rust change ink in the dark flavour; none in the light", () => {
    const changed = (f: "light" | "dark") =>
      Object.values(BRAND_ICONS)
        .filter((b) => !badgeInk(b.hex, f).brand)
        .map((b) => b.name);
    expect(changed("dark").sort()).toEqual(["Angular", "Express", "Next.js", "Rust"]);
    expect(changed("light")).toEqual([]);
  });

  it("the icon URL is an SVG of the one path filled with the ink", () => {
    const url = brandIconUrl("FFFFFF", BRAND_ICONS.rust.path);
    expect(url.startsWith("data:image/svg+xml,")).toBe(true);
    const svg = decodeURIComponent(url.slice("data:image/svg+xml,".length));
    expect(svg).toContain('viewBox="0 0 24 24"');
    expect(svg).toContain('fill="#FFFFFF"');
    expect(svg).toContain(`d="${BRAND_ICONS.rust.path}"`);
  });

  it("a Next.js badge is white in the dark flavour and black in the light", () => {
    for (const [flavour, ink] of [
      ["dark", "FFFFFF"],
      ["light", "000000"],
    ] as const) {
      setFlavour(flavour);
      const { container, unmount } = render(<FrameworkBadge framework="nextjs" size={20} boxed={false} />);
      const box = container.querySelector("[data-framework]")!;
      expect([
        box.getAttribute("data-framework"),
        box.getAttribute("data-framework-ink"),
        box.getAttribute("data-framework-brand"),
      ]).toEqual(["nextjs", ink, "000000"]);
      expect(container.querySelector("img")!.getAttribute("alt")).toBe("");
      unmount();
    }
  });

  it.each([
    [
      "an unknown word keeps a hidden slot of the outer size",
      { framework: "cobol", size: 20, boxed: false },
      "slot",
      "calc(28px * var(--text-scale))",
    ],
    [
      "no word, shown empty, is a ?",
      { framework: null, size: 28, showEmpty: true },
      "none",
      "calc(28px * var(--text-scale))",
    ],
    [
      "a known word while detecting is a ?",
      { framework: "react", detecting: true, size: 28, showEmpty: true },
      "detecting",
      "calc(28px * var(--text-scale))",
    ],
  ])("%s", (_name, props, kind, width) => {
    const { container } = render(<FrameworkBadge {...props} />);
    const el = container.firstElementChild as HTMLElement;
    if (kind === "slot") expect(el.hasAttribute("data-framework-slot")).toBe(true);
    else {
      expect(el.getAttribute("data-framework")).toBe(kind);
      expect(el.textContent).toBe("?");
    }
    expect(el.style.width).toBe(width);
  });

  it("a boxed badge draws its mark at four sevenths; an unboxed one at its size", () => {
    const mark = (boxed: boolean) =>
      (
        render(<FrameworkBadge framework="react" size={28} boxed={boxed} />).container.querySelector(
          "img",
        ) as HTMLElement
      ).style.width;
    expect(mark(true)).toBe("calc(16px * var(--text-scale))");
    expect(mark(false)).toBe("calc(28px * var(--text-scale))");
  });

  it.each([
    ["react", false, "React"],
    [null, false, "Not detected"],
    ["react", true, "Detecting…"],
  ] as const)("the caption of %s (detecting %s) reads %s", (framework, detecting, text) => {
    const { container } = render(<FrameworkCaption framework={framework} detecting={detecting} />);
    expect(container.querySelector("[data-framework-caption]")!.textContent).toBe(text);
  });
});

describe("project logos", () => {
  it.each([
    ["order service", "OS"],
    ["api", "AP"],
    ["my-cool_app", "MC"],
    ["x", "X"],
    ["!!!", "??"],
    ["", "??"],
    ["élan vital", "ÉV"],
    ["données", "DO"],
    ["東京 app", "東A"],
    ["2048", "20"],
  ])("monogram(%j) is %s", (name, letters) => {
    expect(monogram(name)).toBe(letters);
  });

  it("a stored logo shows as its image; a later reply for a replaced logo is dropped", async () => {
    const replies: Record<string, (v: string) => void> = {};
    standIn({
      read_project_logo: (args: { fileName: string }) => new Promise<string>((r) => (replies[args.fileName] = r)),
    });
    const { container, rerender } = render(<ProjectLogo project={{ name: "api", logo: "a.png" }} size="52px" />);
    await settle();
    rerender(<ProjectLogo project={{ name: "api", logo: "b.png" }} size="52px" />);
    await settle();
    await act(async () => replies["a.png"]("data:image/png;base64,AAAA"));
    await settle();
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("AP");
    await act(async () => replies["b.png"]("data:image/png;base64,BBBB"));
    await settle();
    expect(container.querySelector("img[data-logo]")!.getAttribute("src")).toBe("data:image/png;base64,BBBB");
  });

  it("a logo that cannot be read, or is no image, shows the monogram and logs why", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      standIn({ read_project_logo: { reject: "cannot read logo: gone.png" } });
      const failed = render(<ProjectLogo project={{ name: "order service", logo: "gone.png" }} size="52px" />);
      await settle();
      expect(failed.container.textContent).toBe("OS");
      expect(logged).toHaveBeenCalledWith("logo:", "cannot read logo: gone.png");

      standIn({ read_project_logo: "data:image/png;base64,dGV4dA==" });
      const text = render(<ProjectLogo project={{ name: "api", logo: "notes.png" }} size="52px" />);
      await settle();
      fireEvent.error(text.container.querySelector("img")!);
      expect(text.container.textContent).toBe("AP");
      expect(logged.mock.calls.some((c) => c[0] === "logo:" && String(c[1]).includes("notes.png"))).toBe(true);
    } finally {
      logged.mockRestore();
    }
  });

  it("the monogram of a ratioed logo never goes below the micro label size", () => {
    const { container } = render(
      <ProjectLogo project={{ name: "api", logo: null }} size="var(--tile-logo)" ratio={0.42} />,
    );
    expect((container.firstElementChild as HTMLElement).style.fontSize).toBe(
      "max(var(--size-label-micro), calc(var(--tile-logo) * 0.42))",
    );
  });
});
