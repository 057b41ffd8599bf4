// The browser tests' `test`: Playwright's, with every page of the test
// watched for content security policy violations. A page that breaks its
// policy (an inline script or style, a load from another origin) fails the
// test that showed it, naming what was blocked: the pages must work under
// the policy the services send, not merely look right.
//
//   import { expect, test } from '../support/guarded';
import { test as base, expect, type BrowserContext } from '@playwright/test';

/**
 * Starts collecting the violations of every page of `context` (reported by
 * the page's `securitypolicyviolation` events, and by the console for what
 * workers and the browser itself report). Returns the list, which grows.
 */
export async function collectCspViolations(context: BrowserContext): Promise<string[]> {
  const violations: string[] = [];
  await context.exposeBinding('__naltoCspViolation', (_source, text: string) => {
    violations.push(text);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      const report = (window as unknown as { __naltoCspViolation?: (text: string) => void }).__naltoCspViolation;
      report?.(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline content'} (${e.sourceFile}:${e.lineNumber})`);
    });
  });
  context.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  return violations;
}

export const test = base.extend<{ cspGuard: void }>({
  cspGuard: [
    async ({ context }, use) => {
      const violations = await collectCspViolations(context);
      await use();
      expect(violations, 'content security policy violations').toEqual([]);
    },
    { auto: true },
  ],
});

export { expect };
