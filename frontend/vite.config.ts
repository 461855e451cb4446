/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import solid from "vite-plugin-solid";
import { HANG_LIMIT_MS } from "./src/testing/hangLimit";

const buildTime = String(Date.now());

// Build settings that end up in the start page, and the version stamp the page checks
// when loading fails (a newer build on disk means reload instead of an error page).
function murmurPage(): Plugin {
  const settings: Record<string, string> = {
    MURMUR_FONT_CSS_ORIGIN: process.env.MURMUR_FONT_CSS_ORIGIN ?? "https://fonts.googleapis.com",
    MURMUR_FONT_FILE_ORIGIN: process.env.MURMUR_FONT_FILE_ORIGIN ?? "https://fonts.gstatic.com",
    MURMUR_DEV_SERVER: process.env.MURMUR_DEV_SERVER ?? "http://localhost:8420/",
  };
  return {
    name: "murmur-page",
    transformIndexHtml: (html) =>
      html.replace(/%(MURMUR_[A-Z_]+)%/g, (m, key: string) => settings[key] ?? m),
    generateBundle() {
      this.emitFile({
        type: "asset",
        fileName: "_app/version.json",
        source: JSON.stringify({ version: buildTime }),
      });
    },
  };
}

// The pages are served from the binary's embedded asset table under the app's own
// scheme, so every path is absolute from the root and hashed files live in _app/immutable.
export default defineConfig({
  plugins: [solid(), murmurPage()],
  server: { port: 8420, strictPort: true },
  base: "/",
  build: {
    outDir: process.env.MURMUR_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsDir: "_app/immutable/assets",
    sourcemap: false,
    rollupOptions: {
      output: {
        // The boot benchmark reads when the first script started to run.
        intro: (chunk) => (chunk.isEntry ? 'performance.mark("murmur:script-start");' : ""),
        entryFileNames: "_app/immutable/entry/[name].[hash].js",
        chunkFileNames: "_app/immutable/chunks/[name].[hash].js",
        assetFileNames: "_app/immutable/assets/[name].[hash][extname]",
      },
    },
  },
  define: {
    __BUILD_MODE__: JSON.stringify(process.env.MURMUR_BUILD_MODE ?? "production"),
    __BUILD_TIME__: JSON.stringify(buildTime),
  },
  test: {
    // The page tests share one browser process per file; keep them from competing.
    fileParallelism: false,
    // Only a hang guard, for both projects (see src/testing/hangLimit.ts).
    testTimeout: HANG_LIMIT_MS,
    hookTimeout: HANG_LIMIT_MS,
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "happy-dom",
          include: ["src/**/*.test.{ts,tsx}"],
        },
      },
      {
        extends: true,
        test: {
          name: "pages",
          environment: "node",
          include: ["tests/pages/**/*.test.ts"],
        },
      },
    ],
  },
});
