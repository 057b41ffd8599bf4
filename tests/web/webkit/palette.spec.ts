// The command palette in WebKitGTK, the engine of the native window: Ctrl+K
// opens it, words find a comment, Enter lands on its thread.
import { expect, test } from '@playwright/test';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { makeOperatorWorld, type OperatorWorld } from '../support/operator-world';
import { type RunningApp, startApp } from '../support/service';
import { startWebKit, webKitAvailable, type WebKitSession } from '../support/webkit';

let world: OperatorWorld | undefined;
let app: RunningApp | undefined;
let session: WebKitSession | undefined;
test.afterEach(async () => {
  await session?.quit();
  await app?.stop();
  if (world) rmSync(world.root, { recursive: true, force: true });
});

const TIMEOUT_MS = 20_000;

test('the palette opens by Ctrl+K and opens a comment found by search in WebKitGTK', async () => {
  test.skip(!webKitAvailable(), 'WebKitWebDriver or the MiniBrowser is not installed');
  world = makeOperatorWorld();
  const dir = join(world.home, '.config', 'workflow-operator');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({ claude_binary: world.claude, vault_root: world.vault, display_name: 'Ada', knowledge_repo: world.knowledgeRepo }),
  );
  app = await startApp('operator', { folders: world });
  const api = (p: string, method = 'GET', body?: unknown) =>
    fetch(app!.url + 'api/' + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
  expect((await api('projects', 'POST', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' })).status).toBe(201);
  const posted = await api('projects/acme/comments', 'POST', { body: 'The naïve résumé needs a second look.' });
  const thread = ((await posted.json()) as { id: string }).id;

  session = await startWebKit(app.url + '#/');
  const { driver } = session;
  await driver.wait(until.elementLocated(By.xpath("//h1[normalize-space(.)='Projects']")), TIMEOUT_MS, 'the project list');
  // Ctrl+K, pressed where the focus is: the top bar's search button.
  await driver.findElement(By.xpath("//button[starts-with(normalize-space(.), 'Search and commands')]")).sendKeys(Key.CONTROL, 'k', Key.NULL);
  const box = await driver.wait(until.elementLocated(By.css('dialog.palette[open] input[role="combobox"]')), TIMEOUT_MS, 'the palette');
  const focused = (attribute: string) => driver.executeScript<string | null>(`return document.activeElement.getAttribute('${attribute}')`);
  await driver.wait(async () => (await focused('role')) === 'combobox', TIMEOUT_MS, 'the field focused');
  await box.sendKeys('resume NAIVE');
  const option = await driver.wait(
    until.elementLocated(By.xpath("//li[@role='option'][.//mark[normalize-space(.)='résumé']]")),
    TIMEOUT_MS,
    'the comment found',
  );
  expect(await option.getText()).toContain('second look');
  await box.sendKeys(Key.ENTER);
  await driver.wait(async () => (await driver.getCurrentUrl()).endsWith(`#/projects/acme/comments/${thread}`), TIMEOUT_MS, 'the thread opened');
  await driver.wait(async () => (await focused('id')) === `thread-${thread}`, TIMEOUT_MS, 'the thread focused');
});
