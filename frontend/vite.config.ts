import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// Node's process object; the interface's own types leave Node out.
declare const process: { env: Record<string, string | undefined> };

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
  },
});
