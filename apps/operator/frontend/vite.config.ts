import { defineConfig } from 'vite';

// Built into dist/, which the service serves at /. The development server
// forwards /api to a service started with --headless on its fixed port.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  resolve: { alias: { react: 'preact/compat', 'react-dom': 'preact/compat' } },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022', sourcemap: false, reportCompressedSize: false },
  server: {
    port: 5173,
    strictPort: true,
    proxy: {
      '/api': {
        target: 'http://127.0.0.1:8765',
        changeOrigin: false,
        // The service lets in its own pages only: this server's pages stand
        // in for them, pages of any other origin stay refused.
        configure: (proxy) =>
          proxy.on('proxyReq', (request) => {
            const origin = request.getHeader('origin');
            if (origin === 'http://localhost:5173' || origin === 'http://127.0.0.1:5173') {
              request.setHeader('origin', 'http://127.0.0.1:8765');
            }
          }),
      },
    },
  },
});
