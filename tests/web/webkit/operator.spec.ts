// The operator in WebKitGTK, the engine of the native window: a permission
// prompt that was waiting before the page opened is shown and answered there,
// the project page renders the finished run's transcript, and the home screen
// lists the project.
import { expect, test } from '@playwright/test';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, until, type WebDriver } from 'selenium-webdriver';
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

async function shot(driver: WebDriver, dir: string, name: string) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

const kImplicitRoles: Record<string, string> = { region: 'section', article: 'article' };

/** The element with this role (explicit, or its element's own) whose accessible name is `name`. */
function byRoleName(role: string, name: string): By {
  const tag = kImplicitRoles[role];
  const hasRole = `@role=${JSON.stringify(role)}` + (tag ? ` or (local-name()='${tag}' and not(@role))` : '');
  return By.xpath(
    `//*[${hasRole}][@aria-label=${JSON.stringify(name)} or ` +
      `@aria-labelledby=//*[normalize-space(.)=${JSON.stringify(name)}]/@id]`,
  );
}

const button = (name: string) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);

test('the operator answers a permission prompt and shows the transcript in WebKitGTK', async ({}, info) => {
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
  expect((await api('projects/acme/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Acme' } })).status).toBe(204);

  // The run asks for Bash before the page is open: the page finds the waiting prompt.
  const run = api('projects/acme/stage/run', 'POST', {}).then((r) => r.text());
  const deadline = Date.now() + TIMEOUT_MS;
  while (((await (await api('permissions/pending')).json()) as unknown[]).length === 0) {
    if (Date.now() > deadline) throw new Error('no permission prompt arrived');
    await new Promise((r) => setTimeout(r, 100));
  }

  session = await startWebKit(app.url + '#/projects/acme');
  const { driver } = session;
  const dialog = await driver.wait(until.elementLocated(byRoleName('alertdialog', 'The agent asks to use Bash')), TIMEOUT_MS, 'the permission dialog');
  await driver.wait(() => dialog.isDisplayed(), TIMEOUT_MS, 'the dialog shown');
  expect(await dialog.getText()).toContain('ls -la');
  expect(await driver.getTitle()).toMatch(/^\(1\) /);
  await shot(driver, info.outputDir, 'webkit-operator-permission');
  await (await dialog.findElement(button('Allow once'))).click();

  await run;
  const transcript = await driver.wait(until.elementLocated(byRoleName('region', 'Transcript')), TIMEOUT_MS, 'the transcript');
  await driver.wait(async () => (await transcript.getText()).includes('Turn finished'), TIMEOUT_MS, 'the finished turn');
  const text = await transcript.getText();
  expect(text).toContain('Turn 1: I read your prompt');
  const bash = await transcript.findElement(byRoleName('article', 'Tool Bash'));
  expect(await bash.getText()).toContain('ok');
  expect(await driver.getTitle()).toBe('Nalto-Workflow');
  await driver.executeScript('arguments[0].scrollIntoView()', transcript);
  await shot(driver, info.outputDir, 'webkit-operator-transcript');

  // The home screen's list (read by a worker where the engine runs one).
  await driver.get(app.url + '#/');
  const row = await driver.wait(
    until.elementLocated(By.xpath(`//section[@aria-label='Open projects']//tr[.//a[normalize-space(.)='Acme Ltd']]`)),
    TIMEOUT_MS,
    'the project list',
  );
  expect(await row.getText()).toContain('Intake (1 of 3)');
});
