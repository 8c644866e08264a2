import { defineConfig } from 'vite';

// One document, one script and one style sheet with content-tagged names; no inline script, so the
// page's content security policy needs nothing but 'self'.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: { include: ['test/unit/**/*.test.ts'], environment: 'node' },
});
