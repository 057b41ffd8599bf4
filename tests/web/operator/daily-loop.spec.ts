// The operator's daily loop as a user clicks through it, against the real
// service and the stand-in claude program: setup from nothing, a new
// project, inputs, a prompt draft, a run with a permission prompt, a reload
// that re-attaches to a slow run, a chat reply, approval, the blocked gate
// and its override, a revert, and the event log that records every step.
import type { Page } from '@playwright/test';
import { expect, test } from '../support/guarded';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeOperatorWorld, type OperatorWorld } from '../support/operator-world';
import { startApp, type RunningApp } from '../support/service';
import { shot } from '../support/shots';

let world: OperatorWorld;
let app: RunningApp;

test.beforeEach(async () => {
  world = makeOperatorWorld();
  app = await startApp('operator', { folders: world });
});

test.afterEach(async () => {
  await app?.stop();
  if (world && !process.env.NALTO_KEEP_TEST_FOLDERS) rmSync(world.root, { recursive: true, force: true });
});

const stagePanel = (page: Page) => page.getByRole('tabpanel', { name: 'Stage' });
const conversation = (page: Page) => page.getByRole('region', { name: 'Conversation' });
const currentStep = (page: Page) => page.getByRole('navigation', { name: 'Stages' }).locator('[aria-current="step"]');

test('a project goes from setup to a blocked gate, an override and a revert', async ({ page }, info) => {
  // Setup from nothing: the wizard says what is missing and suggests the clone.
  await page.goto(app.url);
  await expect(page.getByRole('heading', { name: 'Set up Nalto-Workflow' })).toBeVisible();
  const checks = page.getByRole('list', { name: 'Setup checks' });
  await expect(checks).toContainText('not found on PATH or in known install locations');
  await expect(page.getByRole('textbox', { name: 'Knowledge repository' })).toHaveValue(world.knowledgeRepo);
  await expect(page.getByRole('button', { name: /Browse/ })).toHaveCount(0);
  await shot(page, info, '01-setup-wizard');
  await page.getByRole('textbox', { name: 'Claude program' }).fill(world.claude);
  await page.getByRole('textbox', { name: 'Vault folder' }).fill(world.vault);
  await page.getByRole('textbox', { name: 'Your name' }).fill('Ada Lovelace');
  await page.getByRole('button', { name: 'Save and check' }).click();
  await expect(page.getByText('Saved. Everything needed is in place.')).toBeVisible();
  await expect(checks).toContainText(`${world.claude} (`);
  await shot(page, info, '02-setup-done');

  // The workflow is published (as the builder would) before the project is made.
  const published = await fetch(`${app.url}api/workflows/intake/publish`, { method: 'POST' });
  expect(published.status).toBe(200);

  await page.getByRole('button', { name: 'Continue to your projects' }).click();
  await expect(page.getByText('No projects yet.')).toBeVisible();
  await page.getByRole('link', { name: 'Start your first project' }).click();

  // New project: the folder name follows the client and is checked as typed.
  await page.getByRole('textbox', { name: 'Client' }).fill('Acme Ltd');
  const folder = page.getByRole('textbox', { name: 'Folder name' });
  await expect(folder).toHaveValue('acme-ltd');
  await folder.fill('acme ltd');
  await expect(page.getByText('Use only letters, digits, dots, hyphens and underscores (no spaces).')).toBeVisible();
  await folder.fill('acme-ltd');
  await expect(page.getByRole('combobox', { name: 'Workflow' })).toHaveValue('intake');
  await expect(page.getByRole('combobox', { name: 'Version' })).toHaveValue('v1');
  await shot(page, info, '03-new-project');
  await page.getByRole('button', { name: 'Create project' }).click();

  // The project page: header, rail on the first stage, the run held until inputs are saved.
  await expect(page.getByRole('heading', { level: 1, name: 'Acme Ltd' })).toBeVisible();
  await expect(page.getByText('Client intake · intake@v1')).toBeVisible();
  await expect(currentStep(page)).toContainText('Intake');
  const run = page.getByRole('button', { name: 'Run stage', exact: true });
  await expect(run).toBeDisabled();
  await expect(stagePanel(page)).toContainText('Fill in and save Client name before running the stage.');
  await page.getByRole('textbox', { name: 'Client name (required)' }).fill('Acme Limited');
  await page.getByRole('combobox', { name: 'Tone' }).selectOption('friendly');
  await page.getByRole('button', { name: 'Save inputs' }).click();
  await expect(page.getByText('Inputs saved.')).toBeVisible();
  await expect(run).toBeEnabled();
  await expect(page.getByRole('tabpanel', { name: 'Rendered prompt' })).toContainText(
    'Summarise the intake call for Acme Limited.',
  );

  // A prompt draft for this run, flagged until a run uses it.
  await page.getByRole('button', { name: 'Edit prompt for this run' }).click();
  const draft = page.getByRole('textbox', { name: 'Prompt for this run' });
  await expect(draft).toHaveValue(/Summarise the intake call for Acme Limited\./);
  await draft.fill((await draft.inputValue()) + '\n\nMention the budget question from the draft.');
  await page.getByRole('button', { name: 'Save draft for this run' }).click();
  await expect(page.getByText('Runs of this stage use your edited prompt')).toBeVisible();
  await expect(page.getByRole('tabpanel', { name: 'Rendered prompt' })).toContainText('Mention the budget question');
  await shot(page, info, '04-inputs-and-draft');

  // The run asks for Bash: the dialog names the tool and its input; Allow once lets it finish.
  await run.click();
  const dialog = page.getByRole('alertdialog', { name: 'The agent asks to use Bash' });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByLabel('Command')).toHaveText('ls -la');
  await expect(dialog).toContainText('Acme Ltd · Intake: the run is paused until you answer.');
  await expect(page).toHaveTitle(/^\(1\) /);
  await shot(page, info, '05-permission-prompt');
  await dialog.getByRole('button', { name: 'Allow once' }).click();
  await expect(dialog).toBeHidden();
  const talk = conversation(page);
  await expect(talk.getByRole('article', { name: 'Tool Bash' })).toContainText('ok');
  await expect(talk.getByRole('article', { name: 'Tool Write' })).toContainText('intake.md');
  await expect(talk.getByText(/^Turn finished/)).toHaveCount(1);
  await expect(page).not.toHaveTitle(/^\(/);
  // The service keeps the draft for every run of this stage until the project moves on.
  await expect(page.getByText('Runs of this stage use your edited prompt')).toBeVisible();
  await expect(page.getByRole('link', { name: 'intake.md' })).toHaveAttribute('href', '#/projects/acme-ltd/files/intake.md');
  await talk.scrollIntoViewIfNeeded();
  await shot(page, info, '06-run-finished');

  // A slow second run; a reload while it streams re-attaches and shows all of it.
  // It holds after twenty parts until the test has seen the replay.
  const release = join(world.root, 'release-second-run');
  const parts = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => [{ text: `p${from + i} ` }, { sleep: 0.05 }]).flat();
  world.script([
    { init: null },
    { text: 'Second pass: ' },
    ...parts(0, 20),
    { wait_for_file: release, timeout: 60 },
    ...parts(20, 40),
    { result: {} },
  ]);
  await page.getByRole('textbox', { name: 'Feedback for a new run (optional)' }).fill('Shorter, please.');
  await page.getByRole('button', { name: 'Run stage again' }).click();
  const live = page.getByRole('region', { name: 'Transcript' });
  await expect(live).toContainText('Second pass: p0 p1 p2');
  await page.reload();
  const replayed = page.getByRole('region', { name: 'Transcript' });
  await expect(replayed).toContainText('Second pass: ' + Array.from({ length: 20 }, (_, i) => `p${i}`).join(' '));
  await expect(page.getByRole('button', { name: 'Running…' })).toBeDisabled();
  await replayed.scrollIntoViewIfNeeded();
  await shot(page, info, '07-reattached');
  writeFileSync(release, '');
  await expect(page.getByRole('button', { name: 'Run stage again' })).toBeEnabled({ timeout: 15_000 });
  const earlier = page.getByRole('region', { name: 'Transcript' });
  await expect(earlier.getByText(/^Turn finished/)).toHaveCount(2);
  await expect(earlier).toContainText('Second pass: ' + Array.from({ length: 40 }, (_, i) => `p${i}`).join(' '));
  world.defaultBehaviour();

  // A chat reply continues the conversation under the finished turn.
  await page.getByRole('textbox', { name: 'Reply to the agent' }).fill('Add the meeting date, please.');
  await page.getByRole('button', { name: 'Send reply' }).click();
  await expect(earlier.getByText(/^Turn finished/)).toHaveCount(3);
  await page.getByRole('textbox', { name: 'Reply to the agent' }).scrollIntoViewIfNeeded();
  await shot(page, info, '08-chat-reply');

  // Approval moves the project to the gate.
  await page.getByRole('textbox', { name: 'Summary' }).fill('Intake summarised.');
  await page.getByRole('button', { name: 'Approve and continue' }).click();
  await expect(currentStep(page)).toContainText('Review');
  await expect(page.getByRole('heading', { name: 'Approve this gate' })).toBeVisible();

  // The review blocks: the panel shows the verdict and the passage around it before any click.
  world.script([
    { init: null },
    { reply: 'The review is written.' },
    { write_output: '# QA review\n\nThe intake has no budget.\n\nVerdict: BLOCKED until the budget is known.\n' },
    { result: {} },
  ]);
  await page.getByRole('button', { name: 'Run stage', exact: true }).click();
  await expect(conversation(page).getByText(/^Turn finished/)).toHaveCount(1);
  world.defaultBehaviour();
  const blocked = page.getByRole('region', { name: 'Review verdict' });
  await expect(blocked).toContainText('BLOCKED');
  await expect(blocked.getByRole('blockquote', { name: 'From the review' })).toContainText(
    'Verdict: BLOCKED until the budget is known.',
  );
  await expect(page.getByRole('button', { name: 'Approve and continue' })).toBeDisabled();
  await page.getByRole('textbox', { name: 'Summary' }).fill('Review done.');
  await shot(page, info, '09-gate-blocked');

  // Override with a reason, counted as it is typed.
  await page.getByRole('region', { name: 'Approve this gate' }).getByRole('button', { name: 'Override the gate…' }).click();
  const reason = page.getByRole('textbox', { name: 'Why override the gate' });
  await reason.fill('Budget confirmed by phone.');
  await expect(page.getByText('26 / 600 characters')).toBeVisible();
  await reason.fill('x'.repeat(601));
  await page.getByRole('button', { name: 'Override and continue' }).click();
  await expect(page.getByText('Shorten the reason to 600 characters (now 601).')).toBeVisible();
  await reason.fill('Budget confirmed by phone.');
  await shot(page, info, '10-override');
  await page.getByRole('button', { name: 'Override and continue' }).click();
  await expect(currentStep(page)).toContainText('Draft');

  // Revert to the first stage with a reason.
  await page.getByText('Go back to an earlier stage').click();
  await page.getByRole('combobox', { name: 'Stage to return to' }).selectOption({ label: '1. Intake' });
  await page.getByRole('textbox', { name: 'Why go back' }).fill('The client changed the scope.');
  await expect(page.getByText('29 / 400 characters')).toBeVisible();
  await shot(page, info, '11-revert');
  await page.getByRole('button', { name: 'Revert to this stage' }).click();
  await expect(currentStep(page)).toContainText('Intake');

  // The rail shows an earlier stage's history on click.
  await page.getByRole('navigation', { name: 'Stages' }).getByRole('button', { name: /Review/ }).click();
  await expect(page.getByRole('region', { name: 'History of Review' })).toContainText('The review is written.');
  await shot(page, info, '12-history');

  // The event log holds every step, newest first.
  const events = (await (await fetch(`${app.url}api/projects/acme-ltd/events`)).json()) as { summary: string }[];
  const log = events.map((e) => e.summary).join('\n');
  expect(log).toContain('Intake summarised.');
  expect(log).toContain('Budget confirmed by phone.');
  expect(log).toContain('The client changed the scope.');
  expect(log).toContain('Ada Lovelace');

  // Deleting asks for the folder name and says the folder is moved aside.
  await page.getByRole('button', { name: 'Delete project…' }).click();
  const confirm = page.getByRole('alertdialog', { name: 'Delete this project?' });
  await expect(confirm).toContainText('moved aside');
  const del = confirm.getByRole('button', { name: 'Delete project' });
  await expect(del).toBeDisabled();
  await confirm.getByRole('textbox').fill('acme-ltd');
  await del.click();
  await expect(page.getByText('No projects yet.')).toBeVisible();
});

test('the home screen lists every project, and prompts wait for the page', async ({ page }, info) => {
  const dir = join(world.home, '.config', 'workflow-operator');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({ claude_binary: world.claude, vault_root: world.vault, display_name: 'Ada', knowledge_repo: world.knowledgeRepo }),
  );
  await app.stop();
  app = await startApp('operator', { folders: world });
  const api = async (p: string, method = 'GET', body?: unknown) => {
    const r = await fetch(app.url + 'api/' + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    expect(r.status, `${method} ${p}`).toBeLessThan(300);
    return r;
  };
  await api('workflows/intake/publish', 'POST');
  for (const [slug, client] of [
    ['acme', 'Acme Ltd'],
    ['globex', 'Globex'],
    ['initech', 'Initech'],
  ]) {
    await api('projects', 'POST', { slug, client, workflow_ref: 'intake@v1' });
  }
  // Globex is closed; Initech's workflow is gone.
  await api('projects/globex/approve', 'POST', { summary: 'Intake done.' });
  await api('projects/globex/approve/override', 'POST', { summary: 'Reviewed.', override_reason: 'Known client.' });
  await api('projects/globex/approve', 'POST', { summary: 'Drafted.' });
  const index = join(world.vault, 'projects', 'initech', 'index.md');
  writeFileSync(index, readFileSync(index, 'utf8').replace('intake@v1', 'gone@v1'));

  await page.goto(app.url);
  const open = page.getByRole('region', { name: 'Open projects' });
  const closed = page.getByRole('region', { name: 'Closed projects' });
  await expect(open.getByRole('row', { name: /Acme Ltd/ })).toContainText('Intake (1 of 3)');
  await expect(open.getByRole('row', { name: /Initech/ })).toContainText('Workflow unavailable');
  await expect(closed.getByRole('row', { name: /Globex/ })).toContainText('Closed');
  // Checks that only inform are notices here, in plain words, not a stop.
  await expect(page.getByRole('status').filter({ hasText: 'Obsidian does not know your vault folder yet' })).toBeVisible();
  await expect(page.getByRole('alert')).toHaveCount(0);
  await shot(page, info, '20-home');
  await page.getByRole('searchbox', { name: 'Filter projects' }).fill('glob');
  await expect(open).toBeHidden();
  await expect(closed.getByRole('row')).toHaveCount(2);
  await page.getByRole('searchbox', { name: 'Filter projects' }).fill('nothing like it');
  await expect(page.getByText('No project matches these filters.')).toBeVisible();
  await page.getByRole('button', { name: 'Show every project' }).click();
  await expect(page.getByRole('searchbox', { name: 'Filter projects' })).toHaveValue('');
  await expect(open.getByRole('row')).toHaveCount(3);

  // A run that waits on a permission before the page is open: the page reads the waiting prompt.
  await api('projects/acme/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Acme' } });
  const run = fetch(app.url + 'api/projects/acme/stage/run', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{}',
  }).then((r) => r.text());
  await expect.poll(async () => ((await (await api('permissions/pending')).json()) as unknown[]).length).toBe(1);
  const [waiting] = (await (await api('permissions/pending')).json()) as { prompt_id: string }[];
  await page.goto(app.url + '#/projects/acme');
  const dialog = page.getByRole('alertdialog', { name: 'The agent asks to use Bash' });
  await expect(dialog).toBeVisible();
  await expect(page).toHaveTitle(/^\(1\) /);
  // Answered from elsewhere (another window): this dialog's answer finds nothing and says so.
  await api('permissions/respond', 'POST', { prompt_id: waiting.prompt_id, decision: 'allow-once' });
  await dialog.getByRole('button', { name: 'Deny' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByText('The request to use Bash was no longer waiting')).toBeVisible();
  await run;
  await expect(page.getByRole('region', { name: 'Transcript' }).getByText(/^Turn finished/)).toHaveCount(1);

  // A failed turn shows the exit code and the end of the program's errors.
  world.script([{ init: null }, { stderr: 'boom: the quota is exhausted\n' }, { exit: 3 }]);
  await page.getByRole('button', { name: 'Run stage again' }).click();
  const failed = page.getByRole('alert').filter({ hasText: 'The turn failed (exit code 3)' });
  await expect(failed).toContainText('the quota is exhausted');
  await failed.scrollIntoViewIfNeeded();
  await shot(page, info, '21-failed-turn');
});

test('without a knowledge repository the setup holds the project until one is set', async ({ page }, info) => {
  const dir = join(world.home, '.config', 'workflow-operator');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({
      claude_binary: world.claude,
      vault_root: world.vault,
      display_name: 'Ada',
      knowledge_repo: join(world.root, 'no-such-clone'),
    }),
  );
  await app.stop();
  app = await startApp('operator', { folders: world });
  for (const [method, path, body] of [
    ['POST', 'workflows/intake/publish', undefined],
    ['POST', 'projects', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' }],
  ] as const) {
    const r = await fetch(app.url + 'api/' + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    expect(r.status, `${method} ${path}`).toBeLessThan(300);
  }

  // The project's page gives way to the setup, which names the missing folder and where to set it.
  await page.goto(app.url + '#/projects/acme');
  await expect(page.getByRole('heading', { name: 'Set up Nalto-Workflow' })).toBeVisible();
  const row = page.getByRole('list', { name: 'Setup checks' }).getByRole('listitem').filter({ hasText: 'The knowledge repository' });
  await expect(row).toContainText('Needed');
  const field = page.getByRole('textbox', { name: 'Knowledge repository' });
  await expect(field).toHaveValue(join(world.root, 'no-such-clone'));
  await shot(page, info, '22-no-knowledge-repo');
  await field.fill(world.knowledgeRepo);
  await page.getByRole('button', { name: 'Save and check' }).click();
  await expect(page.getByText('Saved. Everything needed is in place.')).toBeVisible();
  await page.goto(app.url + '#/projects/acme');
  await expect(page.getByRole('heading', { level: 1, name: 'Acme Ltd' })).toBeVisible();
  await expect(page.getByRole('tabpanel', { name: 'Rendered prompt' })).toContainText('Summarise the intake call');
});
