// Allows that mean what they say, and the ledger, as a user meets them
// against the real service, the real relay and the stand-in claude program:
// "Allow for this run" answers the same command later in the run without a
// dialog; "Always allow in this project" keeps a rule the Allowed tools tab
// lists and revokes; the automatic answers are in the transcript; the run's
// cost and time show in the conversation, on the Usage tab and on the
// vault's Usage screen with its CSV.
import { expect, test } from '@playwright/test';
import { readFileSync, writeFileSync } from 'node:fs';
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

const bash = (command: string) => ({ use_tool: { name: 'Bash', input: { command } } });

test('allow for this run, always allow in this project, and what the run cost', async ({ page }, info) => {
  expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
  expect((await api('projects', 'POST', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' })).status).toBe(201);
  expect((await api('projects/acme/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Acme' } })).status).toBe(204);
  world.script([
    { init: null },
    { reply: 'Looking at the repository.' },
    bash('git status'),
    bash('git status'),
    bash('git status -s'),
    bash('git status --porcelain'),
    { result: { total_cost_usd: 0.0421, duration_ms: 12034, duration_api_ms: 9876, num_turns: 4 } },
  ]);

  await page.goto(app.url + '#/projects/acme');
  await expect(page.getByRole('heading', { name: 'Acme Ltd', level: 1 })).toBeVisible();
  await page.getByRole('button', { name: 'Run stage' }).click();

  // The first request: allowed for the rest of this run.
  const dialog = page.getByRole('alertdialog', { name: 'The agent asks to use Bash' });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByLabel('Command')).toHaveText('git status');
  await expect(dialog).toContainText('\u201cAllow for this run\u201d allows this exact command again until the run ends.');
  await shot(page, info, 'allow-dialog-light');
  await dialog.getByRole('button', { name: 'Allow for this run' }).click();

  // The same command is not asked again; the next one is, and is kept as a
  // project rule on "git status".
  await expect(dialog.getByLabel('Command')).toHaveText('git status -s');
  const prefix = dialog.getByLabel('Always allow what starts with');
  await expect(prefix).toHaveValue('git status -s');
  await prefix.fill('git status');
  await dialog.getByRole('button', { name: 'Always allow in this project' }).click();
  await expect(dialog).toBeHidden();

  // The last request was answered by the rule: the run ends without asking.
  const transcript = page.getByRole('region', { name: 'Transcript' });
  await expect(transcript.getByRole('status').filter({ hasText: 'Turn finished' })).toBeVisible({ timeout: 30_000 });
  const answers = transcript.getByLabel('Permission answer for Bash');
  await expect(answers).toHaveCount(4);
  await expect(answers.nth(0)).toContainText('You allowed it for the rest of this run.');
  await expect(answers.nth(1)).toContainText('Allowed automatically: you allowed it earlier in this run.');
  await expect(answers.nth(2)).toContainText('You always allow it in this project.');
  await expect(answers.nth(3)).toContainText('Allowed automatically by the project rule \u201cBash: git status\u201d.');
  expect(((await (await api('permissions/pending')).json()) as unknown[]).length).toBe(0);

  // The run's figures: under the run and in the conversation's header.
  await expect(transcript).toContainText('This run: $0.0421 \u00b7 12.0 s (API 9.9 s) \u00b7 4 turns');
  await expect(page.getByLabel("Last run's cost and time")).toContainText('$0.0421');
  await shot(page, info, 'run-figures-light');

  // The rule is in the project folder's file, listed and revocable.
  expect(readFileSync(join(world.vault, 'projects', 'acme', 'allowed-tools.md'), 'utf8')).toContain('command_prefix: git status');
  await page.getByRole('tab', { name: 'Allowed tools' }).click();
  const rules = page.getByRole('list', { name: 'Always allowed' });
  await expect(rules).toContainText('Bash: git status');
  await shot(page, info, 'allowed-tools-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, 'allowed-tools-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await rules.getByRole('button', { name: 'Revoke Bash: git status' }).click();
  await expect(page.getByText('Revoked \u201cBash: git status\u201d: the agent will ask again.')).toBeVisible();
  await expect(page.getByText('No tool is always allowed in this project')).toBeVisible();

  // A rule file broken by hand: nothing is allowed, and the tab says why.
  writeFileSync(join(world.vault, 'projects', 'acme', 'allowed-tools.md'), '---\nallow:\n- tool: Bash\n  prefix: git\n---\n');
  await page.reload();
  await expect(page.getByText('No tool is allowed automatically')).toBeVisible();
  await expect(page.getByText(/unknown key `prefix`/)).toBeVisible();

  // A rule written by hand (or by the agent) counts only once trusted here.
  writeFileSync(join(world.vault, 'projects', 'acme', 'allowed-tools.md'), '---\nallow:\n- tool: WebFetch\n---\n');
  await page.reload();
  const changed = page.getByRole('status').filter({ hasText: 'The rules changed outside the app' });
  await expect(changed).toBeVisible();
  await expect(page.getByRole('list', { name: 'Always allowed' })).toContainText('WebFetch');
  expect(((await (await api('projects/acme/allow-rules')).json()) as { trusted: boolean }).trusted).toBe(false);
  await changed.getByRole('button', { name: 'Trust these rules' }).click();
  await expect(page.getByText('Trusted: these rules answer the agent from now on.')).toBeVisible();
  await expect(changed).toBeHidden();
  expect(((await (await api('projects/acme/allow-rules')).json()) as { trusted: boolean }).trusted).toBe(true);

  // The activity names the rule that answered.
  await page.getByRole('tab', { name: 'Activity' }).click();
  await expect(page.getByRole('list', { name: 'Activity' })).toContainText(
    'Bash allowed automatically by the project rule \u201cBash: git status\u201d during the run of \u201cIntake\u201d',
  );

  // The project's usage by stage.
  await page.getByRole('tab', { name: 'Usage' }).click();
  const byStage = page.getByRole('table');
  await expect(byStage.getByRole('row', { name: /Intake/ })).toContainText('1 run');
  await expect(byStage.getByRole('row', { name: /Intake/ })).toContainText('$0.0421');

  // The vault's usage, by month, workflow or project, and its CSV.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Usage' }).click();
  await expect(page.getByRole('heading', { name: 'Usage', level: 1 })).toBeVisible();
  await page.getByRole('radio', { name: 'Project' }).check();
  await expect(page.getByRole('row', { name: /Acme Ltd/ })).toContainText('$0.0421');
  await page.getByRole('radio', { name: 'Workflow' }).check();
  await expect(page.getByRole('row', { name: /intake/ })).toContainText('1 run');
  await shot(page, info, 'usage-light');
  const csv = await (await api('usage.csv')).text();
  expect(csv.split('\r\n')[1]).toMatch(/^\d{4}-\d{2},intake,acme,Acme Ltd,1,1,0,0,0.0421,12034,9876,4,/);
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download as CSV' }).click();
  expect((await download).suggestedFilename()).toBe('usage.csv');
});
