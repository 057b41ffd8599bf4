// The builder in WebKitGTK, the engine of the native window: the list and the
// editor render, and an edit saved there reaches the shared folder and comes
// back after a reload.
import { expect, test } from '@playwright/test';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, type WebDriver, type WebElement } from 'selenium-webdriver';
import { writeBuilderConfig, writeWorkflow } from '../builder/fixtures';
import { type RunningApp, startApp } from '../support/service';
import { startWebKit, webKitAvailable, type WebKitSession } from '../support/webkit';

let app: RunningApp | undefined;
let session: WebKitSession | undefined;
test.afterEach(async () => {
  await session?.quit();
  await app?.stop();
});

const TIMEOUT_MS = 20_000;

function byText(tag: string, text: string): By {
  return By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);
}

/** The control a <label> names, as a user finds it. */
async function labelled(driver: WebDriver, label: string): Promise<WebElement> {
  const l = await driver.wait(() => driver.findElements(byText('label', label)).then((xs) => xs[0]), TIMEOUT_MS, `label ${label}`);
  return driver.findElement(By.id((await l.getAttribute('for'))!));
}

async function shot(driver: WebDriver, dir: string, name: string) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

test('the builder renders and saves in WebKitGTK', async ({}, info) => {
  test.skip(!webKitAvailable(), 'WebKitWebDriver or the MiniBrowser is not installed');
  app = await startApp('builder');
  writeBuilderConfig(app.home, app.vault);
  writeWorkflow(app.vault, 'acme', 'Acme review', 3);

  session = await startWebKit(app.url + '#/workflows');
  const { driver } = session;
  const link = await driver.wait(() => driver.findElements(byText('a', 'Acme review')).then((xs) => xs[0]), TIMEOUT_MS, 'the workflow list');
  const row = await driver.findElement(By.xpath(`//table[@aria-label='Workflows']//tr[.//a[normalize-space(.)='Acme review']]`));
  expect(await row.getText()).toContain('3 stages');
  await shot(driver, info.outputDir, 'webkit-builder-list');

  await link.click();
  await driver.wait(() => driver.findElements(byText('h1', 'Acme review')).then((xs) => xs.length > 0), TIMEOUT_MS, 'the editor');
  // The CodeMirror editor, loaded on demand, holds the first stage's prompt.
  const prompt = await driver.wait(
    () => driver.findElements(By.css('[role="textbox"][aria-label="Prompt"][aria-multiline="true"]')).then((xs) => xs[0]),
    TIMEOUT_MS,
    'the prompt editor',
  );
  expect(await prompt.getText()).toContain('Line 1 of stage 1');

  const name = await labelled(driver, 'Workflow name');
  await name.clear();
  await name.sendKeys('Acme review (WebKit)');
  await prompt.click();
  await prompt.sendKeys('Edited in WebKit.');
  // The code editor scrolls its cursor into view on a later animation frame;
  // let that scroll happen before aiming at Save, or it can move the page
  // between the driver's scroll to the button and its click.
  await driver.executeScript('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null))))');
  const save = await driver.findElement(byText('button', 'Save'));
  await driver.wait(async () => (await save.getAttribute('disabled')) === null, TIMEOUT_MS, 'Save to be enabled');
  await save.click();
  try {
    await driver.wait(
      () => driver.findElements(By.xpath("//*[normalize-space(.)='Saved to the shared folder.']")).then((xs) => xs.length > 0),
      TIMEOUT_MS,
      'the save to be confirmed',
    );
  } catch (e) {
    // What the page said instead, for the report.
    await shot(driver, info.outputDir, 'webkit-builder-save-unconfirmed');
    const header = await driver.findElement(By.css('main')).getText();
    throw new Error(`${(e as Error).message}; the page reads:\n${header.slice(0, 1500)}`);
  }
  await shot(driver, info.outputDir, 'webkit-builder-editor');

  const dir = join(app.vault, 'workflows', 'acme');
  expect(readFileSync(join(dir, 'workflow.md'), 'utf8')).toContain('name: Acme review (WebKit)');
  expect(readFileSync(join(dir, 'stages', '01-stage-1.md'), 'utf8')).toContain('Edited in WebKit.');

  await driver.navigate().refresh();
  await driver.wait(() => driver.findElements(byText('h1', 'Acme review (WebKit)')).then((xs) => xs.length > 0), TIMEOUT_MS, 'the saved name after a reload');
});
