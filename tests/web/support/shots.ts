// Screenshots of each step, kept in the test output (and in
// $NALTO_SCREENSHOT_DIR when set, for the user's guide).
import type { Page, TestInfo } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export async function shot(page: Page, info: TestInfo, name: string): Promise<void> {
  const file = `${name}.png`;
  const body = await page.screenshot({ fullPage: false });
  await info.attach(name, { body, contentType: 'image/png' });
  mkdirSync(info.outputDir, { recursive: true });
  writeFileSync(join(info.outputDir, file), body);
  const dir = process.env.NALTO_SCREENSHOT_DIR;
  if (dir) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, file), body);
  }
}
