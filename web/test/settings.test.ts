import { describe, expect, it } from "vitest";
import { EDITOR_OTHER, editorSelection, isCommandName } from "../src/screens/Settings";

describe("settings", () => {
  it.each([
    ["code", true],
    ["  nvim  ", true],
    ["/usr/bin/subl", true],
    ["idea64.exe", true],
    ["", false],
    ["   ", false],
    ["code --wait", false],
    ...[..."; & | $ ( ) { } < > * ? ! \\ \" ' `".split(" ")].map((c) => [`vim${c}`, false] as [string, boolean]),
  ])("isCommandName(%j) is %s", (text, ok) => {
    expect(isCommandName(text)).toBe(ok);
  });

  const detected = [
    { command: "code", name: "Visual Studio Code" },
    { command: "zed", name: "Zed" },
  ];
  it.each([
    ["code", detected, false, "code"],
    ["nvim", detected, false, EDITOR_OTHER],
    ["", detected, false, ""],
    ["", detected, true, EDITOR_OTHER],
    ["code", [], false, EDITOR_OTHER],
  ])("editor %j with %o detected (other mode %s) selects %j", (editor, list, other, value) => {
    expect(editorSelection(editor, list, other)).toBe(value);
  });
});
