import { defineConfig } from 'vitest/config';

// The page as built, in Debian's Chromium; serial, because one browser serves every case.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
