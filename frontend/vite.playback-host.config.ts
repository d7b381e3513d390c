// The playback host page (frontend/playback-host.html) is built on its own after the interface, so
// the interface's bundle stays one self-contained script: the native window's web view loads the
// interface from its own scheme and must not depend on shared chunks.
import { defineConfig, mergeConfig } from 'vitest/config';
import base from './vite.config.ts';

export default mergeConfig(
  base,
  defineConfig({
    build: {
      emptyOutDir: false,
      rolldownOptions: { input: { 'playback-host': 'playback-host.html' } },
    },
  }),
);
