// A new user's first day, against the real service and the stand-in claude
// program: the setup holds until the knowledge repository is found (and
// offers the projects folder a new vault lacks); the stage page shows the
// gate's verdict before Approve, keeps its actions in view, and moves the
// focus to the approval when a run ends; a streaming run can be stopped.
import { expect, test, type Page } from '@playwright/test';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeOperatorWorld, type OperatorWorld } from '../support/operator-world';
import { startApp, type RunningApp } from '../support/service';
import { shot } from '../support/shots';

let world: OperatorWorld;
let app: RunningApp;

test.beforeEach(async () => {
  world = makeOperatorWorld();
});

test.afterEach(async () => {
  await app?.stop();
  if (world && !process.env.NALTO_KEEP_TEST_FOLDERS) rmSync(world.root, { recursive: true, force: true });
});

const actions = (page: Page) => page.getByRole('region', { name: 'Stage actions' });
const verdict = (page: Page) => page.getByRole('region', { name: 'Review verdict' });
const currentStep = (page: Page) => page.getByRole('navigation', { name: 'Stages' }).locator('[aria-current="step"]');

async function api(p: string, method = 'GET', body?: unknown): Promise<Response> {
  const r = await fetch(app.url + 'api/' + p, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  expect(r.status, `${method} ${p}`).toBeLessThan(300);
  return r;
}

/** Settings saved as the wizard would, the workflow published, and project `acme` standing on its gate. */
async function startAtTheGate(): Promise<void> {
  const dir = join(world.home, '.config', 'workflow-operator');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({ claude_binary: world.claude, vault_root: world.vault, display_name: 'Ada', knowledge_repo: world.knowledgeRepo }),
  );
  app = await startApp('operator', { folders: world });
  await api('workflows/intake/publish', 'POST');
  await api('projects', 'POST', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' });
  await api('projects/acme/approve', 'POST', { summary: 'Intake done.' });
}

test('the setup holds until the knowledge repository is found, and offers a new vault its projects folder', async ({ page }, info) => {
  // No clone at any likely place, and a vault the builder made (no projects/ yet).
  const clone = join(world.root, 'clones', 'quillstone');
  mkdirSync(join(world.root, 'clones'), { recursive: true });
  renameSync(world.knowledgeRepo, clone);
  rmSync(join(world.vault, 'projects'), { recursive: true });
  app = await startApp('operator', { folders: world });

  await page.goto(app.url);
  await expect(page.getByRole('heading', { name: 'Set up Nalto-Workflow' })).toBeVisible();
  const checks = page.getByRole('list', { name: 'Setup checks' });
  const repoField = page.getByRole('textbox', { name: 'Knowledge repository' });
  await expect(repoField).toHaveValue('');
  await page.getByRole('textbox', { name: 'Claude program' }).fill(world.claude);
  await page.getByRole('textbox', { name: 'Vault folder' }).fill(world.vault);
  await page.getByRole('textbox', { name: 'Your name' }).fill('Ada Lovelace');
  await page.getByRole('button', { name: 'Save and check' }).click();

  // The vault lacks projects/: the wizard offers to create it.
  const create = page.getByRole('button', { name: 'Create the projects folder' });
  await expect(create).toBeVisible();
  await create.click();
  await expect(create).toBeHidden();
  expect(existsSync(join(world.vault, 'projects'))).toBe(true);

  // Everything but the knowledge repository passes: the wizard still holds.
  await expect(page.getByText('Saved, but a check still fails')).toBeVisible();
  const repoRow = checks.getByRole('listitem').filter({ hasText: 'The knowledge repository' });
  await expect(repoRow).toContainText('Needed');
  await expect(repoRow).toContainText('Not found');
  // The saved name passes the name check although git has none.
  await expect(checks.getByRole('listitem').filter({ hasText: 'Your name on approvals' })).toContainText('Ada Lovelace');
  await expect(page.getByRole('button', { name: 'Continue to your projects' })).toHaveCount(0);
  await expect(page.getByText('Everything needed is in place')).toHaveCount(0);
  await shot(page, info, '30-setup-needs-knowledge-repo');
  // Nowhere else to go: the projects screen gives way to the wizard.
  await page.goto(app.url + '#/projects');
  await expect(page.getByRole('heading', { name: 'Set up Nalto-Workflow' })).toBeVisible();

  await repoField.fill(clone);
  await page.getByRole('button', { name: 'Save and check' }).click();
  await expect(page.getByText('Saved. Everything needed is in place.')).toBeVisible();
  await expect(repoRow).toContainText('OK');
  await page.getByRole('button', { name: 'Continue to your projects' }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Projects' })).toBeVisible();

  // Optional notices are in plain words and can be dismissed.
  const obsidian = page.getByRole('status').filter({ hasText: 'Obsidian does not know your vault folder yet' });
  await expect(obsidian).toBeVisible();
  await expect(page.locator('main')).not.toContainText(/obsidian\.json|ln -s|WORKFLOW_|config\.json|user\.name/);
  await obsidian.getByRole('button', { name: /^Dismiss/ }).click();
  await expect(obsidian).toBeHidden();

  // Settings holds every value the setup saved, the knowledge repository too.
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByRole('textbox', { name: 'Knowledge repository' })).toHaveValue(clone);
  await expect(page.getByRole('textbox', { name: 'Your name' })).toHaveValue('Ada Lovelace');
  await expect(page.getByRole('textbox', { name: 'Vault folder' })).toHaveValue(world.vault);
});

test('the verdict is on screen before Approve, for no review, a blocked and a ready one', async ({ page }, info) => {
  await startAtTheGate();
  await page.goto(app.url + '#/projects/acme');
  await expect(currentStep(page)).toContainText('Review');

  // Opened on the gate: no review yet, so Override comes forward and Approve is off with its reason.
  await expect(verdict(page)).toContainText('No review yet');
  const approve = page.getByRole('button', { name: 'Approve and continue' });
  await expect(approve).toBeDisabled();
  await expect(page.getByRole('region', { name: 'Approve this gate' })).toContainText('There is no review yet');
  await expect(actions(page).getByRole('button', { name: 'Override the gate…' })).toBeVisible();
  await expect(actions(page).getByRole('button', { name: 'Approve…' })).toHaveCount(0);

  // A blocked review: shown as soon as the run ends, with the phrase and the passage; focus on the approval.
  world.script([
    { init: null },
    { reply: 'The review is written.' },
    { write_output: '# QA review\n\nThe intake has no budget.\n\nVerdict: BLOCKED until the budget is known.\n' },
    { result: {} },
  ]);
  const run = actions(page).getByRole('button', { name: 'Run stage', exact: true });
  await run.click();
  await expect(verdict(page)).toContainText('Blocked');
  await expect(verdict(page)).toContainText('BLOCKED');
  await expect(verdict(page).getByRole('blockquote', { name: 'From the review' })).toContainText(
    'Verdict: BLOCKED until the budget is known.',
  );
  await expect(page.getByRole('heading', { name: 'Approve this gate' })).toBeFocused();
  await expect(approve).toBeDisabled();
  await expect(approve).not.toHaveClass(/primary/);
  await expect(actions(page).getByRole('button', { name: 'Override the gate…' })).toBeVisible();
  // One button runs the stage again.
  await expect(page.getByRole('button', { name: /run .*again/i })).toHaveCount(1);
  await verdict(page).scrollIntoViewIfNeeded();
  await shot(page, info, '31-verdict-blocked-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, '32-verdict-blocked-dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // A ready review: Approve is the primary action again, and approval moves on.
  world.script([
    { init: null },
    { reply: 'Reviewed again.' },
    { write_output: '# QA review\n\nBudget confirmed.\n\nVerdict: **READY TO HAND OFF**\n' },
    { result: {} },
  ]);
  await actions(page).getByRole('button', { name: 'Run stage again' }).click();
  await expect(verdict(page)).toContainText('READY TO HAND OFF');
  await expect(verdict(page)).toContainText('Ready');
  await expect(page.getByRole('heading', { name: 'Approve this gate' })).toBeFocused();
  await expect(approve).toBeEnabled();
  await expect(approve).toHaveClass(/primary/);
  await expect(actions(page).getByRole('button', { name: 'Approve…' })).toBeEnabled();
  await verdict(page).scrollIntoViewIfNeeded();
  await shot(page, info, '33-verdict-ready-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, '34-verdict-ready-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  // The bar's Approve leads to the summary.
  await actions(page).getByRole('button', { name: 'Approve…' }).click();
  await expect(page.getByRole('textbox', { name: 'Summary' })).toBeFocused();
  await page.keyboard.type('Review passed.');
  await approve.click();
  await expect(currentStep(page)).toContainText('Draft');
  world.defaultBehaviour();
});

test('the stage page keeps its actions in view and says why Run is off', async ({ page }, info) => {
  await startAtTheGate();
  await api('projects/acme/revert', 'POST', { stage_id: 'stg::01-intake', reason: 'Start over.' });
  await page.goto(app.url + '#/projects/acme');
  const bar = actions(page);
  const run = bar.getByRole('button', { name: 'Run stage', exact: true });
  await expect(run).toBeDisabled();
  await expect(bar).toContainText('Fill in and save Client name before running the stage.');

  // An optional input left empty is flagged before the run.
  await page.getByRole('textbox', { name: 'Client name (required)' }).fill('Acme Limited');
  await page.getByRole('button', { name: 'Save inputs' }).click();
  await expect(run).toBeEnabled();
  // A change not saved yet holds the run: it would use the saved values.
  await page.getByRole('textbox', { name: 'Client name (required)' }).fill('Acme Limited (UK)');
  await expect(run).toBeDisabled();
  await expect(bar).toContainText('Save the inputs first: the run uses the saved values.');
  await page.getByRole('button', { name: 'Save inputs' }).click();
  await expect(run).toBeEnabled();
  const empty = page.getByRole('status').filter({ hasText: 'Some inputs are empty' });
  await expect(empty).toContainText('Tone is empty, so the prompt would show {{inputs.tone}} as it stands.');
  await page.getByRole('combobox', { name: 'Tone' }).selectOption('formal');
  await page.getByRole('button', { name: 'Save inputs' }).click();
  await expect(empty).toBeHidden();

  // Scrolled to the bottom, the bar and the rail are still in view.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await expect(bar).toBeInViewport();
  await expect(page.getByRole('navigation', { name: 'Stages' })).toBeInViewport();
  await shot(page, info, '35-stage-page-scrolled-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, '36-stage-page-scrolled-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot(page, info, '37-stage-page-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, info, '38-stage-page-dark');
});

test('a new project opens on its first field', async ({ page }) => {
  await startAtTheGate();
  await page.goto(app.url + '#/projects/new');
  await page.getByRole('textbox', { name: 'Client' }).fill('Globex');
  await page.getByRole('button', { name: 'Create project' }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Globex' })).toBeVisible();
  await expect(page.getByRole('textbox', { name: 'Client name (required)' })).toBeFocused();
});

test('a streaming run is stopped from the bar', async ({ page }) => {
  await startAtTheGate();
  // The stop route lands with the run engine's stop; until then this test waits for it.
  const probe = await fetch(app.url + 'api/projects/acme/stage/stop', { method: 'POST' });
  const body = await probe.text();
  test.skip(probe.status === 405 || (probe.status === 404 && !body.includes('run')), 'the stop route is not in this build');

  const release = join(world.root, 'release');
  const late = join(world.root, 'written-after-release');
  world.script([
    { init: null },
    { text: 'Reading the intake… ' },
    { wait_for_file: release, timeout: 60 },
    { touch: late },
    { result: {} },
  ]);
  await page.goto(app.url + '#/projects/acme');
  await actions(page).getByRole('button', { name: 'Run stage', exact: true }).click();
  await expect(page.getByRole('region', { name: 'Transcript' })).toContainText('Reading the intake');
  await expect(actions(page)).toContainText('Running');
  await actions(page).getByRole('button', { name: 'Stop' }).click();
  await expect(actions(page)).toContainText('Run stopped');
  await expect(actions(page).getByRole('button', { name: 'Run stage again' })).toBeEnabled();

  // The stand-in is gone: releasing it changes nothing, and the history says stopped.
  const started = readFileSync(world.runsRecord, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { event: string; pid: number })
    .filter((r) => r.event === 'start');
  const pid = started[started.length - 1].pid;
  await expect
    .poll(() => {
      try {
        process.kill(pid, 0);
        return 'alive';
      } catch {
        return 'gone';
      }
    })
    .toBe('gone');
  writeFileSync(release, '');
  const history = (await (await api('projects/acme/history/stg::02-review')).json()) as { type: string }[];
  expect(JSON.stringify(history)).toMatch(/stopped/i);
  expect(existsSync(late)).toBe(false);
});
