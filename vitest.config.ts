import { defineConfig } from 'vitest/config';

// Unit tests of the shared kit and both front-ends (*.test.ts / *.test.tsx
// beside the code they test); the browser tests live under tests/web/.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['web/**/*.test.{ts,tsx}', 'apps/*/frontend/src/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
  },
});
