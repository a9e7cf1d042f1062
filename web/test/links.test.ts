import { describe, expect, it } from "vitest";
import { linkLabel, validateLinkUrl } from "../src/ui/links";
import { linkFit } from "../src/screens/ProjectHeader";

describe("links", () => {
  it.each([
    ["", "A link needs a URL."],
    ["   ", "A link needs a URL."],
    ["docs.example.com", "That is not a URL. It needs a scheme — try https:// in front of it."],
    ["/docs", "That is not a URL. It needs a scheme — try https:// in front of it."],
    ["ftp://files.example.com", "Only http and https links open from here — this one is ftp."],
    ["mailto:dev@example.com", "Only http and https links open from here — this one is mailto."],
    ["javascript:alert(1)", "Only http and https links open from here — this one is javascript."],
    ["https://docs.example.com/start", null],
    [" http://localhost:3000 ", null],
    ["HTTPS://EXAMPLE.COM", null],
  ])("validateLinkUrl(%j) is %j", (text, message) => {
    expect(validateLinkUrl(text)).toBe(message);
  });

  it.each([
    [" Docs ", "https://docs.example.com", "Docs"],
    ["", "https://docs.example.com/start", "docs.example.com"],
    ["  ", " http://localhost:3000/x ", "localhost:3000"],
    ["", "not a url", "not a url"],
  ])("linkLabel(%j, %j) is %j", (label, url, stored) => {
    expect(linkLabel(label, url)).toBe(stored);
  });

  // Widths 60, 80, 70 with 12 px gaps: all three take 234 px.
  const m = { widths: [60, 80, 70], gap: 12, probe: 50, others: 0 };
  it.each([
    [234, 3, "all fit exactly: no room kept for the more button"],
    [233, 2, "one short: two beside the more button (50 + gap)"],
    [300, 3, "wide"],
    [152, 1, "two would fit bare, but not beside the more button"],
    [213, 1, "two would need 214 beside the more button"],
    [40, 0, "nothing fits"],
  ])("a row %i px wide shows %i links (%s)", (width, fit) => {
    expect(linkFit(m, width)).toBe(fit);
  });

  it("the row's other children take their room first", () => {
    expect(linkFit({ ...m, others: 20 }, 234)).toBe(2);
    expect(linkFit({ ...m, others: 20 }, 254)).toBe(3);
  });
});
