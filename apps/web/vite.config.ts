import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program embeds dist/ and serves it from the site root, with client-side
// routes such as /overlay/timer answered by index.html, so assets must be
// addressed absolutely from "/".
const backend = process.env.KORVANEL_DEV_BACKEND ?? "http://127.0.0.1:3000";

export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    target: "chrome87",
    reportCompressedSize: true,
    chunkSizeWarningLimit: 600,
  },
  server: {
    proxy: {
      "/api": backend,
      "/ws": { target: backend.replace(/^http/, "ws"), ws: true },
      "/fonts": backend,
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
