// Permission requests across projects, against the real service, the real
// relay (the operator executable the stand-in claude program starts from the
// run's mcp.json) and the stand-in program: a request of another project
// waits in the inbox instead of opening over the page, the dialog opened
// from the inbox has the focus itself (Enter answers nothing), and the
// answer is recorded in the run's transcript where the agent asked.
import { expect, test } from '@playwright/test';
import { readFileSync } from 'node:fs';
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

const api = (path: string, method = 'GET', body?: unknown) =>
  fetch(app.url + 'api/' + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

test('a request of another project waits in the inbox; opened from there, Enter answers nothing; the answer is in the transcript', async ({
  page,
}, info) => {
  expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
  for (const [slug, client] of [
    ['acme', 'Acme Ltd'],
    ['globex', 'Globex'],
  ]) {
    expect((await api('projects', 'POST', { slug, client, workflow_ref: 'intake@v1' })).status).toBe(201);
  }
  expect((await api('projects/acme/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Acme' } })).status).toBe(204);

  // The user works on Globex while Acme's run asks for Bash.
  await page.goto(app.url + '#/projects/globex');
  await expect(page.getByRole('heading', { name: 'Globex', level: 1 })).toBeVisible();
  const inbox = page.getByRole('button', { name: /^Requests/ });
  await expect(inbox).toHaveAccessibleName('Requests: none waiting');
  const run = api('projects/acme/stage/run', 'POST', {}).then((r) => r.text());
  await expect(inbox).toHaveAccessibleName('Requests: 1 waiting for you');
  await expect(page).toHaveTitle(/^\(1\) /);
  // Not over the page: no dialog, and the page stays usable.
  await expect(page.getByRole('alertdialog')).toHaveCount(0);
  await page.getByRole('tab', { name: 'Notes' }).click();
  await expect(page.getByRole('tabpanel', { name: 'Notes' })).toBeVisible();

  // The inbox names the project and the stage, and links to the run.
  await inbox.click();
  const list = page.getByRole('region', { name: 'Waiting requests' });
  await expect(list).toContainText('Acme Ltd · Intake asks to use Bash');
  await expect(list).toContainText('ls -la');
  await expect(list.getByRole('link', { name: 'Open its run' })).toHaveAttribute('href', '#/projects/acme');
  await shot(page, info, 'inbox-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, 'inbox-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // Opened from the inbox: the dialog holds the focus, not "Allow once".
  await list.getByRole('button', { name: 'Answer: Acme Ltd · Intake asks to use Bash' }).click();
  const dialog = page.getByRole('alertdialog', { name: 'The agent asks to use Bash' });
  await expect(dialog).toBeVisible();
  await expect(dialog).toBeFocused();
  await expect(dialog.getByRole('button', { name: 'Allow once' })).not.toBeFocused();
  await expect(dialog.getByLabel('Command')).toHaveText('ls -la');
  await expect(dialog).toContainText('Acme Ltd · Intake: the run is paused until you answer.');
  await expect(dialog.getByRole('link', { name: 'Open its run' })).toHaveAttribute('href', '#/projects/acme');
  await shot(page, info, 'inbox-dialog-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, 'inbox-dialog-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  await expect(dialog).toBeVisible();
  expect(((await (await api('permissions/pending')).json()) as unknown[]).length).toBe(1);

  // "Answer later" puts it back; it does not reopen over Globex's page.
  await dialog.getByRole('button', { name: 'Answer later' }).click();
  await expect(dialog).toBeHidden();
  await expect(inbox).toHaveAccessibleName('Requests: 1 waiting for you');

  // On Acme's own page the request is answered; the run goes on.
  await page.goto(app.url + '#/projects/acme');
  await inbox.click();
  await page.getByRole('button', { name: 'Answer: Acme Ltd · Intake asks to use Bash' }).click();
  await dialog.getByRole('button', { name: 'Allow once' }).click();
  await expect(dialog).toBeHidden();
  await expect(inbox).toHaveAccessibleName('Requests: none waiting');
  await run;

  // The answer sits in the transcript where the agent asked: after the tool
  // use, before its result; the page shows it in words.
  const history = readFileSync(join(world.vault, 'projects', 'acme', '.history', 'stg::01-intake.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((l) => JSON.parse(l) as { type: string; tool?: string; decision?: string });
  const types = history.map((e) => e.type);
  const asked = types.indexOf('permission');
  const used = history.findIndex((e) => e.type === 'tool_use' && e.tool === 'Bash');
  const result = history.findIndex((e, i) => i > used && e.type === 'tool_result');
  expect(asked).toBeGreaterThan(used);
  expect(asked).toBeLessThan(result);
  expect(history[asked]).toMatchObject({ tool: 'Bash', decision: 'allow-once' });
  await page.reload();
  await expect(page.getByLabel('Permission answer for Bash')).toContainText(
    'The agent asked to use Bash (ls -la). You allowed it once.',
  );
  // And the activity tells it too.
  await page.getByRole('tab', { name: 'Activity' }).click();
  await expect(page.getByRole('list', { name: 'Activity' })).toContainText('Bash allowed once during the run of “Intake”');
});
