// Search and the command palette, and the stage loop from the keyboard
// alone, against the real service and the stand-in claude program.
import type { Page } from '@playwright/test';
import { expect, test } from '../support/guarded';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeOperatorWorld, startSetUpOperator, stopOperator, type OperatorWorld } from '../support/operator-world';
import type { RunningApp } from '../support/service';
import { shot } from '../support/shots';

let world: OperatorWorld;
let app: RunningApp;

test.beforeEach(async () => {
  world = makeOperatorWorld();
  app = await startSetUpOperator(world);
});

test.afterEach(() => stopOperator(app, world));

const api = async (path: string, method = 'GET', body?: unknown) => {
  const res = await fetch(app.url + 'api/' + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: res.status === 204 ? null : await res.json() };
};

async function makeProjects() {
  expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
  for (const [slug, client] of [
    ['acme', 'Acme Ltd'],
    ['globex', 'Globex Müller GmbH'],
  ]) {
    expect((await api('projects', 'POST', { slug, client, workflow_ref: 'intake@v1' })).status).toBe(201);
  }
}

/** Presses Tab until the control named `name` has the focus. */
async function tabTo(page: Page, role: 'button' | 'textbox', name: string) {
  const target = page.getByRole(role, { name, exact: true });
  for (let i = 0; i < 15; i++) {
    if (await target.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  await expect(target).toBeFocused();
}

test('the palette opens by both bindings, finds a phrase in a comment and lands on its thread', async ({ page }, info) => {
  await makeProjects();
  await api('projects/acme/comments', 'POST', { body: 'Looks fine to me.' });
  const planted = await api('projects/globex/comments', 'POST', {
    body: 'Where did we write about the Data-Processing Addendum? The client asked twice.',
  });
  expect(planted.status).toBe(201);
  const thread = planted.body.id as string;
  // Resolved: the thread is shown even though the list starts on open ones.
  expect((await api(`projects/globex/comments/${thread}`, 'PATCH', { status: 'resolved' })).status).toBe(200);

  await page.goto(app.url);
  await expect(page.getByRole('heading', { name: 'Projects', level: 1 })).toBeVisible();
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  const box = palette.getByRole('combobox', { name: 'Command or search' });

  // Ctrl+K opens it with the focus in its field; Escape closes it.
  await page.keyboard.press('Control+k');
  await expect(palette).toBeVisible();
  await expect(box).toBeFocused();
  await expect(palette.getByRole('option', { name: /Go to settings/ })).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(palette).toBeHidden();

  // Ctrl+Shift+P opens it too; words search the vault as they are typed.
  await page.keyboard.press('Control+Shift+P');
  await expect(box).toBeFocused();
  await box.pressSequentially('"data processing addend');
  const hit = palette.getByRole('option', { name: /Data-Processing Addendum/ });
  await expect(hit).toBeVisible();
  await expect(hit.locator('mark')).toHaveText(['Data', 'Processing', 'Addendum']);
  await expect(palette.getByRole('presentation').filter({ hasText: 'Comments' })).toBeVisible();
  await expect(hit).toHaveAttribute('aria-selected', 'true');
  await shot(page, info, 'palette-comment-found');
  await page.keyboard.press('Enter');

  // The comments of Globex, the thread itself in view and focused.
  await expect(palette).toBeHidden();
  await expect(page).toHaveURL(new RegExp(`#/projects/globex/comments/${thread}$`));
  const article = page.getByRole('article', { name: /Comment by Ada: Where did we write/ });
  await expect(article).toBeFocused();
  await expect(article).toBeInViewport();

  // A client's name, accents aside, opens the project.
  await page.keyboard.press('Control+k');
  await box.pressSequentially('muller');
  await palette.getByRole('option', { name: /Globex Müller GmbH/ }).click();
  await expect(page.getByRole('heading', { name: 'Globex Müller GmbH', level: 1 })).toBeVisible();

  // An empty search is not sent; a command runs from the list.
  await page.keyboard.press('Control+k');
  await box.pressSequentially('settings');
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/#\/settings$/);
});

test('a file result opens the file at its line; a run result opens its run in the history', async ({ page }, info) => {
  await makeProjects();
  const acme = join(world.vault, 'projects', 'acme');
  // The match far down the file, and in the second of three runs, so that
  // landing on it takes a scroll.
  const lines = Array.from({ length: 120 }, (_, i) => `Line ${i + 1} of the brief.`);
  lines[89] = 'The shipment goes through Zanzibar in March.';
  writeFileSync(join(acme, 'brief.md'), lines.join('\n') + '\n');
  const run = (words: string) =>
    Array.from({ length: 30 }, (_, i) => JSON.stringify({ type: 'token', text: `${words} paragraph ${i + 1}.\n\n` })).join('\n') +
    '\n' + JSON.stringify({ type: 'turn_complete', stop_reason: 'end_turn' }) + '\n';
  mkdirSync(join(acme, '.history'), { recursive: true });
  writeFileSync(join(acme, '.history', 'stg::01-intake.jsonl'), run('First run') + run('Quetzal second run') + run('Third run'));

  await page.goto(app.url);
  await expect(page.getByRole('heading', { name: 'Projects', level: 1 })).toBeVisible();
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  const box = palette.getByRole('combobox', { name: 'Command or search' });

  // The file, in its raw text, the line marked, scrolled to and focused.
  await page.keyboard.press('Control+k');
  await box.pressSequentially('zanzibar');
  const file = palette.getByRole('option', { name: /brief\.md/ });
  await expect(file).toContainText('Acme Ltd · line 90');
  await expect(file).toHaveAttribute('aria-selected', 'true');
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(/#\/projects\/acme\/files\/brief\.md\/line\/90$/);
  await expect(page.getByRole('status').filter({ hasText: 'Line 90 is marked' })).toBeVisible();
  const line = page.getByLabel('Raw text of brief.md').locator('mark');
  await expect(line).toHaveText('The shipment goes through Zanzibar in March.');
  await expect(line).toBeFocused();
  await expect(line).toBeInViewport();
  await shot(page, info, 'search-file-at-line');

  // The run, in the stage's history: its start marked, in view and focused.
  await page.keyboard.press('Control+k');
  await box.pressSequentially('quetzal');
  const found = palette.getByRole('option', { name: /Run 2 of stg::01-intake/ });
  await expect(found).toBeVisible();
  await found.click();
  await expect(page).toHaveURL(/#\/projects\/acme\/stage\/stg%3A%3A01-intake\/run\/1$/);
  const mark = page.getByText('Run 2: your search found it in this run.');
  await expect(mark).toBeFocused();
  await expect(mark).toBeInViewport();
  await expect(page.getByText('Quetzal second run paragraph 1.', { exact: true })).toBeInViewport();
  await shot(page, info, 'search-run-in-history');
});

test('the stage loop from the keyboard alone: run, allow, approve, stages, comment, help', async ({ page }, info) => {
  await makeProjects();
  expect((await api('projects/acme/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Acme' } })).status).toBe(204);
  await page.goto(app.url + '#/projects/acme');
  await expect(page.getByRole('heading', { name: 'Acme Ltd', level: 1 })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Run stage', exact: true })).toBeEnabled();

  // R runs the stage; the run asks for Bash; Y allows it once.
  await page.locator('body').press('r');
  const dialog = page.getByRole('alertdialog', { name: 'The agent asks to use Bash' });
  await expect(dialog).toBeVisible();
  await shot(page, info, 'keyboard-permission');
  await page.keyboard.press('y');
  await expect(dialog).toBeHidden();
  const talk = page.getByRole('region', { name: 'Conversation' });
  await expect(talk.getByText(/^Turn finished/)).toHaveCount(1);
  // The turn's end is drawn from the stream before the page takes the run as
  // ended (the approval form stays disabled until then).
  await expect(page.getByRole('button', { name: 'Running…' })).toHaveCount(0);

  // A: the approval's summary takes the focus; typing R there runs nothing.
  await page.keyboard.press('a');
  const summary = page.getByRole('form', { name: 'Approve stage' }).getByRole('textbox', { name: 'Summary' });
  await expect(summary).toBeFocused();
  await page.keyboard.type('Read and approved');
  await expect(summary).toHaveValue('Read and approved');
  await expect(page.getByRole('button', { name: 'Running…' })).toHaveCount(0);
  await tabTo(page, 'button', 'Approve and continue');
  await page.keyboard.press('Enter');
  const currentStep = page.getByRole('navigation', { name: 'Stages' }).locator('[aria-current="step"]');
  await expect(currentStep).toContainText('Review');

  // K and J move between the stages shown.
  await page.locator('body').press('k');
  await expect(currentStep).toContainText('Intake');
  await page.keyboard.press('j');
  await expect(currentStep).toContainText('Review');

  // C: a new comment, from the keyboard.
  await page.keyboard.press('c');
  const comment = page.getByRole('textbox', { name: 'New comment' });
  await expect(comment).toBeFocused();
  await page.keyboard.type('Checked the intake from the keyboard');
  await tabTo(page, 'button', 'Add comment');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('article', { name: /Checked the intake from the keyboard/ })).toBeVisible();

  // ? lists the shortcuts on offer, with their keys.
  await page.locator('body').press('?');
  const help = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await expect(help).toBeVisible();
  await expect(help.getByRole('region', { name: 'Stage' })).toContainText('Show the next stage');
  await expect(help.getByRole('region', { name: 'General' })).toContainText('Open the command palette');
  await shot(page, info, 'keyboard-help');
  await page.keyboard.press('Escape');
  await expect(help).toBeHidden();

  // I opens the inbox, its panel focused.
  await page.keyboard.press('i');
  const inbox = page.getByRole('region', { name: 'Waiting requests' });
  await expect(inbox).toBeVisible();
  await expect(inbox).toBeFocused();
});
