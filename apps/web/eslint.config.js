import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  // The document rules module is written by the build from the program's tables.
  { ignores: ["dist/", "node_modules/", "src/generated/"] },
  // A disable comment that no longer suppresses anything is itself a finding.
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    // Only the two hooks rules: the plugin's recommended set adds the React
    // Compiler's checks, which this build does not use; they flag the
    // latest-value ref and the follow-a-prop effect this code uses on purpose,
    // and take 25 s of a 40 s run.
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore marks a binding left unused on purpose, as the type checker allows.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
    },
  },
  { files: ["src/**/*.{ts,tsx}"], languageOptions: { globals: globals.browser } },
  // Scenarios run in Node and hand functions to the page, which run in the browser.
  { files: ["e2e/**/*.mjs"], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ["*.{js,ts}", "scripts/**/*.mjs"], languageOptions: { globals: globals.node } },
);
