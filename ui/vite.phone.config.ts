import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import desktop from './vite.config.ts';
// @ts-expect-error plain ES module without types
import { phoneIcons } from './scripts/phone_icons.mjs';

// The phone remote's page: its own bundle with the desktop's build rules, stored in the
// program by the C++ build (BNK_DIST_DIR); a plain `npm run build:phone` writes the
// repository's dist-phone/.
function icons(): Plugin {
  return {
    name: 'bnk-phone-icons',
    generateBundle() {
      for (const [fileName, source] of Object.entries(phoneIcons() as Record<string, Uint8Array>))
        this.emitFile({ type: 'asset', fileName, source });
    },
  };
}

export default defineConfig({
  root: 'phone',
  plugins: [svelte(), icons()],
  base: '/',
  build: {
    ...desktop.build,
    outDir: process.env.BNK_DIST_DIR ?? '../../dist-phone',
  },
});
