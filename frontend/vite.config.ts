import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// Node's process object; the interface's own types leave Node out.
declare const process: { env: Record<string, string | undefined> };

// Failure bounds of the tests grow with TARVIO_TEST_TIME_SCALE (default 1), the scale every suite
// of the project shares; a passing test never waits them out. The defaults hold on a machine
// running four times as much work as it has processors.
const timeScale = (() => {
  const v = Number(process.env.TARVIO_TEST_TIME_SCALE || 1);
  return Number.isFinite(v) && v >= 1 && v <= 100 ? v : 1;
})();

// The built files are embedded into the executable and served from memory, so names stay
// predictable (no content hashes) and nothing is inlined into the script.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // The C++ build passes its own output folder so the bundle it embeds is the one it just built.
    outDir: process.env.TARVIO_FRONTEND_OUT ?? 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    testTimeout: 30_000 * timeScale,
    hookTimeout: 30_000 * timeScale,
  },
});
