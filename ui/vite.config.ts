import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { shownVersion } from '../scripts/version.mjs';
import { maxSurfaces } from '../scripts/surface-bound.mjs';

export default defineConfig({
  base: './',
  // The style sheet is minified once, by the build below, for the web view
  // the page runs in (WebKitGTK, Safari 16.4 level and later): the colours
  // stay as written (oklch) instead of each theme colour also being written
  // out as hex and lab(), which made the sheet a third larger and slower to
  // parse before the first frame.
  plugins: [tailwindcss({ optimize: false }), svelte()],
  // The version the page shows before the back end answers (src/about/maker.ts),
  // and the most surfaces the settings keep, the back end's own bound
  // (src/surfaces/zodurazList.ts).
  define: { __APP_VERSION__: JSON.stringify(shownVersion()), __MAX_SURFACES__: JSON.stringify(maxSurfaces()) },
  build: {
    outDir: process.env.ZODURAZ_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    target: 'es2022',
    cssTarget: 'safari16.4',
  },
  test: {
    environment: 'happy-dom',
    // The suite runs beside the end-to-end tests; a busy machine is not a failure.
    testTimeout: 30000,
    // Hooks too: a hook that loads the page's modules waits for their transform.
    hookTimeout: 30000,
    include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
    setupFiles: ['src/test-setup.ts'],
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
