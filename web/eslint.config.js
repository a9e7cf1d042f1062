import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import jsxA11y from "eslint-plugin-jsx-a11y";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig([
  globalIgnores(["dist/"]),
  // A disable comment that no longer silences anything fails, so none outlives its reason.
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
  js.configs.recommended,

  // The page and its tests, type-checked against tsconfig.json.
  {
    files: ["src/**/*.{ts,tsx}", "test/**/*.{ts,tsx,js}"],
    extends: [
      tseslint.configs.recommendedTypeChecked,
      reactHooks.configs.flat.recommended,
      jsxA11y.flatConfigs.recommended,
    ],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
      globals: globals.browser,
    },
    rules: {
      "react-hooks/exhaustive-deps": "error",
    },
  },

  // The core rejects with strings (its error codes and messages), and the page's
  // own rejections take the same form, so errorText and the tests read them alike.
  {
    files: ["src/bridge.ts", "src/saveQueue.ts", "src/store.ts", "src/screens/Mcp.tsx", "test/**"],
    rules: {
      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
    },
  },

  // A test's stand-in is async to keep the promise form of what it replaces (a
  // throw becomes a rejection, as from the core), and act's async form lets the
  // promise jobs a press starts run inside it; neither awaits anything itself.
  {
    files: ["test/**"],
    rules: { "@typescript-eslint/require-await": "off" },
  },

  // Each of these fields takes the focus when its dialog, bar or search opens.
  {
    files: [
      "src/screens/Actions.tsx",
      "src/screens/FolderPicker.tsx",
      "src/screens/ProjectEditor.tsx",
      "src/screens/ServiceEditor.tsx",
      "src/screens/ServiceView.tsx",
      "src/screens/TerminalPane.tsx",
      "src/ui/Dialog.tsx",
      "src/ui/links.tsx",
    ],
    rules: { "jsx-a11y/no-autofocus": "off" },
  },

  // useLatest writes the ref during render, so a handler called at any moment
  // (a shortcut, a key listener, a timer) calls the latest render's function and
  // a re-render never rebinds it.
  {
    files: ["src/latest.ts"],
    rules: { "react-hooks/refs": "off" },
  },

  // The scripted bridge is plain script injected into the browser as it is: it has
  // no types, so the type-aware rules would see nothing but `any`.
  {
    files: ["test/standIn.js"],
    extends: [tseslint.configs.disableTypeChecked],
  },

  // The node scripts (benchmarks, browser run, build checks, the tool configs) are
  // not in tsconfig.json, so they get the rules that need no types. Their
  // page.evaluate callbacks run in the browser, hence both sets of globals.
  {
    files: ["bench/**/*.mjs", "e2e/**/*.mjs", "scripts/**/*.mjs", "vite.config.ts", "eslint.config.js"],
    extends: [tseslint.configs.recommended],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
]);
