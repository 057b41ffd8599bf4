// The project folder in WebKitGTK, the engine of the native window: a
// deliverable renders as markdown beside its comment thread, and a reply
// typed there is stored by the service.
import { expect, test } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, type WebDriver } from 'selenium-webdriver';
import { kDisplayName, startFolderWorld, type FolderWorld } from '../support/folder-world';
import { startWebKit, webKitAvailable, type WebKitSession } from '../support/webkit';

let world: FolderWorld | undefined;
let session: WebKitSession | undefined;
test.afterEach(async () => {
  await session?.quit();
  await world?.stop();
});

const TIMEOUT_MS = 20_000;

async function shot(driver: WebDriver, dir: string, name: string) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

function first(driver: WebDriver, by: By, what: string) {
  return driver.wait(() => driver.findElements(by).then((xs) => xs[0]), TIMEOUT_MS, what);
}

test('a rendered deliverable with its comments in WebKitGTK', async ({}, info) => {
  test.skip(!webKitAvailable(), 'WebKitWebDriver or the MiniBrowser is not installed');
  world = await startFolderWorld();
  await world.api('POST', '/api/projects', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' });
  writeFileSync(
    join(world.projectDir('acme'), 'intake.md'),
    '# Intake summary\n\nThe client wants a **new website**.\n\n| Page | Owner |\n|---|---|\n| Home | Jo |\n\n<script>alert(1)</script>\n',
  );
  await world.api('POST', '/api/projects/acme/comments', { body: 'Which pages are needed?', file: 'intake.md', stage: 'stg::01-intake' });

  session = await startWebKit(world.app.url + '#/projects/acme/files/intake.md');
  const { driver } = session;
  const doc = await first(driver, By.css('[role="document"][aria-label="Rendered intake.md"]'), 'the rendered file');
  const heading = await first(driver, By.xpath(`//*[@aria-label='Rendered intake.md']//h1`), 'its heading');
  expect(await heading.getText()).toBe('Intake summary');
  expect(await (await doc.findElement(By.css('strong'))).getText()).toBe('new website');
  expect(await doc.findElements(By.css('table td'))).toHaveLength(2);
  // Raw HTML in a vault file stays text.
  expect(await doc.findElements(By.css('script'))).toHaveLength(0);
  expect(await doc.getText()).toContain('<script>alert(1)</script>');

  const side = await first(driver, By.css('aside[aria-label="Comments on intake.md"]'), 'the comments beside the file');
  const thread = await first(driver, By.css('article[aria-label^="Comment by Ada Lovelace: Which pages"]'), 'the thread');
  expect(await thread.getText()).toContain(kDisplayName);
  expect(await side.getText()).toContain('(1 open)');
  await shot(driver, info.outputDir, 'webkit-operator-file-with-comments');

  await (await thread.findElement(By.xpath(".//button[normalize-space(.)='Reply']"))).click();
  const box = await first(driver, By.xpath("//label[.//span[normalize-space(.)='Your reply']]//textarea"), 'the reply box');
  await box.sendKeys('Home, services and contact.');
  await (await thread.findElement(By.xpath(".//button[normalize-space(.)='Send reply']"))).click();
  await driver.wait(
    async () => (await thread.getText()).includes('Home, services and contact.'),
    TIMEOUT_MS,
    'the reply in the thread',
  );
  const stored = await world.api<{ replies: { body: string; author: string }[] }[]>('GET', '/api/projects/acme/comments');
  expect(stored[0].replies).toEqual([expect.objectContaining({ body: 'Home, services and contact.', author: kDisplayName })]);
  await shot(driver, info.outputDir, 'webkit-operator-reply');
});
