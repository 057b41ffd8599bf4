// The guard of the browser tests catches what a page's policy blocks.
import { test as plain, expect } from '@playwright/test';
import { collectCspViolations } from './support/guarded';

plain('a blocked inline script and a blocked remote image are both reported', async ({ page, context }) => {
  const violations = await collectCspViolations(context);
  await page.route('http://guard.test/', (route) =>
    route.fulfill({
      contentType: 'text/html',
      headers: { 'Content-Security-Policy': "default-src 'none'; script-src 'self'; img-src 'self'" },
      body: '<!doctype html><p>page</p><script>document.title = "ran"</script><img src="https://remote.test/a.png" alt="">',
    }),
  );
  await page.goto('http://guard.test/');
  await expect.poll(() => violations.length).toBeGreaterThanOrEqual(2);
  expect(violations.join('\n')).toContain('script-src');
  expect(violations.join('\n')).toContain('img-src');
  expect(await page.title()).not.toBe('ran');
});
