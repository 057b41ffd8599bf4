// The Workflow Builder as its user meets it, against the real service in
// browser mode on a temporary home and shared folder.
import type { Page } from '@playwright/test';
import { expect, test } from '../support/guarded';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { type RunningApp, startApp } from '../support/service';
import { shot } from '../support/shots';
import { writeBuilderConfig, writeKnowledgeRepo, writePlaybook, writeProject } from './fixtures';

let app: RunningApp;
test.afterEach(async () => {
  await app?.stop();
});

const stageOrder = (page: Page) => page.getByRole('list', { name: 'Stage order' }).getByRole('button', { name: /^\d+ / });

async function addStage(page: Page, name: string) {
  await page.getByRole('button', { name: 'Add stage' }).click();
  const field = page.getByRole('textbox', { name: 'Stage name' });
  await field.fill(name);
}

async function typeInPrompt(page: Page, text: string) {
  const editor = page.getByRole('textbox', { name: 'Prompt' });
  // The code editor, once its chunk has replaced the plain stand-in.
  await expect(editor).toHaveAttribute('aria-multiline', 'true');
  await editor.click();
  await page.keyboard.press('ControlOrMeta+End');
  await page.keyboard.insertText(text);
}

test('a workflow from first run to published versions and an ingested playbook', async ({ page }, info) => {
  app = await startApp('builder');
  // A clone where the builder looks for one, so setup suggests it.
  const repo = writeKnowledgeRepo(join(app.home, 'code'));
  writePlaybook(app.home);
  const wfDir = join(app.vault, 'workflows', 'client-onboarding');

  // First run: the setup screen until the shared folder is valid.
  await page.goto(app.url);
  await expect(page.getByRole('heading', { name: 'Set up the Workflow Builder' })).toBeVisible();
  await expect(page.getByRole('listitem', { name: 'Shared folder check' })).toContainText('Shared folder not set');
  await page.getByRole('textbox', { name: 'Shared folder' }).fill(join(app.root, 'missing'));
  await page.getByRole('button', { name: 'Save and continue' }).click();
  await expect(page.getByRole('listitem', { name: 'Shared folder check' })).toContainText('does not exist');
  await shot(page, info, 'builder-01-setup');
  await expect(page.getByRole('textbox', { name: 'Knowledge repository' })).toHaveValue(repo);
  await page.getByRole('textbox', { name: 'Shared folder' }).fill(app.vault);
  await page.getByRole('button', { name: 'Save and continue' }).click();
  await expect(page.getByRole('heading', { name: 'Workflows' })).toBeVisible();
  await expect(page.getByText('No workflows yet — create one or ingest a playbook.')).toBeVisible();
  await shot(page, info, 'builder-02-empty-list');

  // Create: the id follows the name.
  await page.getByRole('button', { name: 'New workflow' }).click();
  const dialog = page.getByRole('dialog', { name: 'New workflow' });
  await dialog.getByRole('textbox', { name: 'Name' }).fill('Client Onboarding');
  await expect(dialog.getByRole('textbox', { name: 'Id' })).toHaveValue('client-onboarding');
  await dialog.getByRole('button', { name: 'Create workflow' }).click();
  await expect(page.getByRole('heading', { name: 'Client Onboarding', level: 1 })).toBeVisible();

  // Three stages, deliberately out of order, with inputs, outputs and a gate.
  await page.getByRole('textbox', { name: 'Description' }).fill('From first call to signed proposal');
  await addStage(page, 'Write proposal');
  await page.getByRole('button', { name: 'Add input' }).click();
  await page.getByRole('textbox', { name: 'Input 1 key' }).fill('client_name');
  await page.getByRole('textbox', { name: 'Input 1 label' }).fill('Client name');
  await page.getByRole('checkbox', { name: 'Input 1 required' }).check();
  await page.getByRole('button', { name: 'Add input' }).click();
  await page.getByRole('textbox', { name: 'Input 2 key' }).fill('tone');
  await page.getByRole('textbox', { name: 'Input 2 label' }).fill('Tone');
  await page.getByRole('combobox', { name: 'Input 2 type' }).selectOption('select');
  await page.getByRole('textbox', { name: 'Input 2 options, one per line' }).fill('formal\nfriendly');
  await typeInPrompt(page, 'Write the proposal for {{inputs.client_name}} in a {{inputs.tone}} tone. Mind {{inputs.budget}}.');
  await expect(page.getByText(/Unknown placeholder: \{\{inputs\.budget\}\}/)).toBeVisible();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.type('Write the proposal for {{inputs.cl');
  // Completion offers the stage's inputs by key.
  await page.getByRole('option', { name: /\{\{inputs\.client_name\}\}/ }).waitFor();
  // The editor ignores Enter for a moment after the list opens (so a user
  // typing on is not surprised by it); a person would not press it sooner.
  await page.waitForTimeout(200);
  await page.keyboard.press('Enter');
  await page.keyboard.insertText(' in a {{inputs.tone}} tone.');
  await expect(page.getByText(/Unknown placeholder/)).toHaveCount(0);
  await page.getByRole('textbox', { name: 'Add to artifact outputs' }).fill('drafts/proposal.md');
  await page.getByRole('textbox', { name: 'Add to artifact outputs' }).press('Enter');

  await addStage(page, 'Intake');
  await page.getByRole('textbox', { name: 'Goal' }).fill('Understand what the client needs');
  await page.getByRole('textbox', { name: 'Add to artifact outputs' }).fill('drafts/intake.md');
  await page.getByRole('button', { name: 'Add', exact: true }).last().click();

  await addStage(page, 'QA review');
  await page.getByRole('checkbox', { name: /Quality gate/ }).check();
  await page.getByRole('button', { name: 'Use drafts/proposal.md' }).click();
  await expect(page.getByRole('list', { name: 'Artifact inputs' })).toContainText('drafts/proposal.md');
  await expect(page.getByText('Unsaved changes')).toBeVisible();

  // Reorder: Intake to the top by keyboard, then QA review stays last.
  await expect(stageOrder(page)).toHaveText([/Write proposal/, /Intake/, /QA review/]);
  await page.getByRole('list', { name: 'Stage order' }).getByRole('button', { name: /^2 Intake/ }).focus();
  await page.keyboard.press('Alt+ArrowUp');
  await expect(stageOrder(page)).toHaveText([/Intake/, /Write proposal/, /QA review/]);
  await expect(page.getByRole('button', { name: /^1 Intake/ })).toBeFocused();
  await page.getByRole('button', { name: 'Move QA review up' }).click();
  await page.getByRole('button', { name: 'Move QA review down' }).click();
  await expect(stageOrder(page)).toHaveText([/Intake/, /Write proposal/, /QA review/]);
  await shot(page, info, 'builder-03-editor');

  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved to the shared folder.')).toBeVisible();
  const written = readFileSync(join(wfDir, 'stages', '02-write-proposal.md'), 'utf8');
  expect(written).toContain('key: client_name');
  expect(written).toContain('- friendly');
  expect(written).toContain('Write the proposal for {{inputs.client_name}} in a {{inputs.tone}} tone.');
  expect(readFileSync(join(wfDir, 'stages', '03-qa-review.md'), 'utf8')).toContain('gate: true');
  expect(readFileSync(join(wfDir, 'workflow.md'), 'utf8')).toMatch(/stages:\n- 01-intake.md\n- 02-write-proposal.md\n- 03-qa-review.md/);

  // A reload lands on the same screen with the same content.
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Client Onboarding', level: 1 })).toBeVisible();
  await expect(page.getByText('Saved', { exact: true })).toBeVisible();
  await expect(stageOrder(page)).toHaveText([/Intake.*01-intake\.md/, /Write proposal.*02-write-proposal\.md/, /QA review.*03-qa-review\.md/]);
  await expect(page.getByRole('textbox', { name: 'Description' })).toHaveValue('From first call to signed proposal');
  await page.getByRole('button', { name: /^2 Write proposal/ }).click();
  await expect(page.getByRole('textbox', { name: 'Prompt' })).toContainText('Write the proposal for {{inputs.client_name}}');
  await expect(page.getByRole('textbox', { name: 'Input 2 options, one per line' })).toHaveValue('formal\nfriendly');

  // Publish v1.
  await page.getByRole('tab', { name: 'Versions' }).click();
  await expect(page.getByText('No published versions yet.')).toBeVisible();
  await page.getByRole('button', { name: 'Publish the draft' }).click();
  await expect(page.getByText('Published v1.')).toBeVisible();
  await page.getByRole('button', { name: 'Publish the draft' }).click();
  await expect(page.getByText('The saved draft has not changed since v1: no new version was published.')).toBeVisible();

  // Edit a prompt, publish v2.
  await page.getByRole('tab', { name: 'Stages' }).click();
  await page.getByRole('button', { name: /^2 Write proposal/ }).click();
  await typeInPrompt(page, '\n\nKeep it to two pages.');
  await page.keyboard.press('ControlOrMeta+S');
  await expect(page.getByText('Saved to the shared folder.')).toBeVisible();
  await page.getByRole('tab', { name: 'Versions' }).click();
  await page.getByRole('button', { name: 'Publish the draft' }).click();
  await expect(page.getByText('Published v2.')).toBeVisible();

  // A project pins v1: overwriting it asks first and names the project.
  writeProject(app.vault, 'acme-rebrand', 'client-onboarding@v1');
  await page.reload();
  const versions = page.getByRole('table', { name: 'Published versions' });
  await expect(versions.getByRole('row', { name: /v1/ })).toContainText('1 project: acme-rebrand');
  await versions.getByRole('button', { name: 'Overwrite v1 from draft' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Overwrite', exact: true }).click();
  const pinned = page.getByRole('alertdialog', { name: 'v1 is pinned — overwrite anyway?' });
  await expect(pinned.getByRole('list', { name: 'Pinned projects' })).toHaveText('acme-rebrand');
  expect(readFileSync(join(wfDir, 'versions', 'v1', 'stages', '02-write-proposal.md'), 'utf8')).not.toContain('two pages');
  await shot(page, info, 'builder-04-overwrite-pinned');
  await pinned.getByRole('button', { name: 'Overwrite anyway' }).click();
  await expect(page.getByText('v1 now holds the saved draft. 1 project run it: acme-rebrand.')).toBeVisible();
  expect(readFileSync(join(wfDir, 'versions', 'v1', 'stages', '02-write-proposal.md'), 'utf8')).toContain('two pages');

  // Deleting the pinned version says so before the confirmation, with the project named.
  await versions.getByRole('button', { name: 'Delete v1' }).click();
  const refusal = page.getByRole('alertdialog');
  await expect(refusal).toContainText('acme-rebrand');
  await expect(refusal.getByRole('button', { name: 'Delete version' })).toBeDisabled();
  await refusal.getByRole('button', { name: 'Cancel' }).click();
  expect(existsSync(join(wfDir, 'versions', 'v1'))).toBe(true);
  await shot(page, info, 'builder-05-versions');

  // Ingest a playbook, publishing v1.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Playbooks' }).click();
  await page.getByRole('checkbox', { name: 'Publish v1 right away' }).check();
  await page.getByRole('button', { name: 'Ingest playbook-client-proposal' }).click();
  await expect(page.getByText('Published as v1.')).toBeVisible();
  await shot(page, info, 'builder-06-playbooks');
  await page.getByRole('button', { name: 'Ingest playbook-client-proposal' }).click();
  await expect(page.getByText('A workflow client-proposal already exists')).toBeVisible();
  await page.getByRole('link', { name: 'Open client-proposal' }).click();
  await expect(stageOrder(page)).toHaveText([/Intake/, /QA review/]);
  await expect(page.getByRole('textbox', { name: 'Prompt' })).toContainText('Summarise the intake notes.');

  // The list: filter, and a workflow with versions cannot be deleted.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Workflows' }).click();
  const list = page.getByRole('table', { name: 'Workflows' });
  await expect(list.getByRole('row')).toHaveCount(3);
  await expect(list.getByRole('row', { name: /Client Onboarding/ })).toContainText('3 stages');
  await page.getByRole('searchbox', { name: 'Filter workflows' }).fill('proposal');
  await expect(list.getByRole('row')).toHaveCount(3); // both mention a proposal
  await page.getByRole('searchbox', { name: 'Filter workflows' }).fill('first call');
  await expect(list.getByRole('row')).toHaveCount(2);
  await list.getByRole('button', { name: 'Delete Client Onboarding' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete workflow' }).click();
  await expect(page.getByRole('alertdialog')).toContainText('holds versions/');
  await shot(page, info, 'builder-07-delete-refused');
  expect(existsSync(join(wfDir, 'workflow.md'))).toBe(true);
});

test('unsaved changes survive a reload, leaving asks first, and faults land on their fields', async ({ page }, info) => {
  app = await startApp('builder');
  writeBuilderConfig(app.home, app.vault);
  writePlaybook(app.home);

  await page.goto(app.url);
  await page.getByRole('button', { name: 'New workflow' }).click();
  await page.getByRole('dialog').getByRole('textbox', { name: 'Name' }).fill('Audit');
  await page.getByRole('dialog').getByRole('button', { name: 'Create workflow' }).click();
  await addStage(page, 'Collect evidence');
  await page.getByRole('button', { name: 'Add input' }).click();
  await page.getByRole('textbox', { name: 'Input 1 key' }).fill('Client Name');
  // Checked as it is typed, in words: the field and its stage are marked before any save.
  await expect(page.getByRole('cell').getByRole('alert').filter({ hasText: 'Keys use' })).toHaveText(
    'Keys use lower-case letters, digits and _, and start with a letter.',
  );
  await expect(stageOrder(page).filter({ hasText: 'Collect evidence' })).toContainText('Fix');

  await page.reload();
  await expect(page.getByText('Unsaved changes restored')).toBeVisible();
  await expect(page.getByText('Unsaved changes', { exact: true })).toBeVisible();
  await expect(stageOrder(page)).toHaveText([/Collect evidence/]);
  await expect(page.getByRole('textbox', { name: 'Input 1 key' })).toHaveValue('Client Name');

  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const key = page.getByRole('textbox', { name: 'Input 1 key' });
  await expect(key).toHaveAttribute('aria-invalid', 'true');
  await expect(key).toBeFocused();
  await expect(page.getByRole('cell').getByRole('alert').filter({ hasText: 'Keys use' })).toContainText(
    'Keys use lower-case letters, digits and _, and start with a letter.',
  );
  await expect(page.getByRole('alert').filter({ hasText: 'The workflow was not saved' })).toContainText('Stage 1 (Collect evidence), input 1: key');
  await shot(page, info, 'builder-08-field-fault');

  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Workflows' }).click();
  const ask = page.getByRole('alertdialog', { name: 'Leave with unsaved changes?' });
  await expect(ask).toBeVisible();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await expect(page.getByRole('heading', { name: 'Audit', level: 1 })).toBeVisible();
  await key.fill('client_name');
  // The mark clears as soon as the field is valid, before the save.
  await expect(key).not.toHaveAttribute('aria-invalid', 'true');
  await expect(stageOrder(page).filter({ hasText: 'Collect evidence' })).not.toContainText('Fix');
  await expect(page.getByRole('alert').filter({ hasText: 'The workflow was not saved' })).toHaveCount(0);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved to the shared folder.')).toBeVisible();

  // Drag and drop: the last stage onto the first.
  await addStage(page, 'Summarise');
  await addStage(page, 'Report');
  const rail = page.getByRole('list', { name: 'Stage order' });
  await rail.getByRole('listitem').filter({ hasText: 'Report' }).dragTo(rail.getByRole('listitem').filter({ hasText: 'Collect evidence' }));
  await expect(stageOrder(page)).toHaveText([/Report/, /Collect evidence/, /Summarise/]);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved to the shared folder.')).toBeVisible();
  expect(readFileSync(join(app.vault, 'workflows', 'audit', 'workflow.md'), 'utf8')).toMatch(
    /stages:\n- 01-report.md\n- 02-collect-evidence.md\n- 03-summarise.md/,
  );
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Workflows' }).click();
  await expect(page.getByRole('heading', { name: 'Workflows' })).toBeVisible();

  // The service's refusal of a taken id is shown on the id field.
  await page.getByRole('button', { name: 'New workflow' }).click();
  const dialog = page.getByRole('dialog', { name: 'New workflow' });
  await dialog.getByRole('textbox', { name: 'Name' }).fill('Audit');
  await dialog.getByRole('button', { name: 'Create workflow' }).click();
  await expect(dialog.getByRole('textbox', { name: 'Id' })).toHaveAttribute('aria-invalid', 'true');
  await expect(dialog.getByRole('alert')).toHaveText("Workflow 'audit' already exists");
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // Without a knowledge repository, ingest is refused with the way to fix it.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Playbooks' }).click();
  await page.getByRole('button', { name: 'Ingest playbook-client-proposal' }).click();
  await expect(page.getByText('The knowledge repository was not found')).toBeVisible();
  await expect(page.getByText(/Could not locate quillstone/)).toBeVisible();
  await page.getByRole('link', { name: 'Set the knowledge repository in Setup' }).click();
  await expect(page.getByRole('heading', { name: 'Setup', level: 1 })).toBeVisible();
  await expect(page.getByRole('textbox', { name: 'Shared folder' })).toHaveValue(app.vault);
});

test('typing while the code editor loads loses nothing', async ({ page }) => {
  app = await startApp('builder');
  writeBuilderConfig(app.home, app.vault);
  // Hold the editor's chunk back, so the first keystrokes land in the stand-in.
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  await page.route(/codemirror-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(app.url);
  await page.getByRole('button', { name: 'New workflow' }).click();
  await page.getByRole('dialog').getByRole('textbox', { name: 'Name' }).fill('Slow load');
  await page.getByRole('dialog').getByRole('button', { name: 'Create workflow' }).click();
  await page.getByRole('button', { name: 'Add stage' }).click();
  const prompt = page.getByRole('textbox', { name: 'Prompt' });
  await prompt.click();
  await page.keyboard.type('Before the editor. ');
  await expect(prompt).not.toHaveAttribute('aria-multiline', 'true');
  release();
  await expect(prompt).toHaveAttribute('aria-multiline', 'true');
  await page.keyboard.type('After it.');
  await expect(prompt).toHaveText('Before the editor. After it.');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved to the shared folder.')).toBeVisible();
  expect(readFileSync(join(app.vault, 'workflows', 'slow-load', 'stages', '01-stage-1.md'), 'utf8')).toContain('Before the editor. After it.');
});
