// Open screens follow the shared folder: another program (a second process
// here, as a sync client or an editor would be) changes a project's
// comments and index and a workflow draft while the pages are open; the
// screens show it within a second, unsaved text in the editor survives,
// and a save over a newer file is refused with the choice to load theirs or
// keep mine.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from '../support/guarded';
import { startFolderWorld, type FolderWorld } from '../support/folder-world';
import { type RunningApp, startApp } from '../support/service';
import { writeBuilderConfig, writeWorkflow } from '../builder/fixtures';

const kWithinMs = 1000;

/** Waits until the page follows the folder (its change stream is open). */
async function following(page: Page): Promise<void> {
  await expect(page.locator('html[data-changes="connected"]')).toHaveCount(1);
}

/**
 * Another program edits `file`: replaces `from` by `to` and saves the way
 * editors and sync tools do, a temporary file renamed over the original.
 */
function editElsewhere(file: string, from: string, to: string): void {
  const script = [
    'import os, sys',
    'path, old, new = sys.argv[1:4]',
    'text = open(path, encoding="utf-8").read()',
    'assert old in text, (path, old)',
    'tmp = os.path.join(os.path.dirname(path), ".edit-" + os.path.basename(path))',
    'open(tmp, "w", encoding="utf-8").write(text.replace(old, new, 1))',
    'os.replace(tmp, path)',
  ].join('\n');
  const r = spawnSync('/usr/bin/python3', ['-c', script, file, from, to], { encoding: 'utf-8' });
  expect(r.status, r.stderr).toBe(0);
}

test.describe('operator', () => {
  let world: FolderWorld;
  test.beforeAll(async () => {
    world = await startFolderWorld();
    await world.api('POST', '/api/projects', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' });
    await world.api('POST', '/api/projects/acme/comments', { body: 'Which pages need an audit?' });
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  test('the project page and the list follow comments and index edited elsewhere', async ({ page }) => {
    await page.goto(world.app.url + '#/projects/acme/comments');
    await expect(page.getByText('Which pages need an audit?')).toBeVisible();
    // The new-thread box keeps what the user is typing through the refresh.
    const box = page.getByRole('textbox').first();
    await box.fill('A half-written question');
    await following(page);

    editElsewhere(join(world.projectDir('acme'), 'comments.md'), 'Which pages need an audit?', 'Which pages, edited elsewhere?');
    await expect(page.getByText('Which pages, edited elsewhere?')).toBeVisible({ timeout: kWithinMs });
    await expect(box).toHaveValue('A half-written question');

    editElsewhere(join(world.projectDir('acme'), 'index.md'), 'client: Acme Ltd', 'client: Acme Renamed');
    await expect(page.getByRole('heading', { level: 1, name: 'Acme Renamed' })).toBeVisible({ timeout: kWithinMs });

    // The list: a project renamed elsewhere shows so without a reload.
    await page.goto(world.app.url);
    await expect(page.getByRole('link', { name: 'Acme Renamed' })).toBeVisible();
    await following(page);
    editElsewhere(join(world.projectDir('acme'), 'index.md'), 'client: Acme Renamed', 'client: Acme Again');
    await expect(page.getByRole('link', { name: 'Acme Again' })).toBeVisible({ timeout: kWithinMs });
  });

  test('a sync tool’s conflict copy shows beside its file and is resolved with one action', async ({ page }) => {
    const dir = world.projectDir('acme');
    writeFileSync(join(dir, 'notes.md'), 'Our notes\n');
    await page.goto(world.app.url + '#/projects/acme/notes');
    await expect(page.getByText('Our notes')).toBeVisible();
    await following(page);
    // The copy arrives while the page is open.
    writeFileSync(join(dir, 'notes.sync-conflict-20261217-101500-ABCDEFG.md'), 'Their notes\n');
    const notice = page.getByRole('status').filter({ hasText: 'A sync tool kept two versions of some files' });
    await expect(notice).toBeVisible({ timeout: kWithinMs });
    await notice.getByRole('button', { name: /^Compare notes\.sync-conflict/ }).click();
    const sides = page.getByRole('region', { name: /notes\.sync-conflict.* beside notes\.md/ });
    await expect(sides).toContainText('Their notes');
    await expect(sides).toContainText('Our notes');
    await sides.getByRole('button', { name: 'Keep this one' }).click();
    await expect(page.getByText('notes.md now holds the copy; the previous file is in the trash.')).toBeVisible();
    expect(readFileSync(join(dir, 'notes.md'), 'utf-8')).toBe('Their notes\n');
    const trashed = readdirSync(dir).filter((n) => n.startsWith('.deleted-notes.md-'));
    expect(trashed).toHaveLength(1);
    expect(readFileSync(join(dir, trashed[0]), 'utf-8')).toBe('Our notes\n');
    // Never listed as a project file.
    const files = await world.api<{ name: string }[]>('GET', '/api/projects/acme/files');
    expect(files.map((f) => f.name).filter((n) => n.includes('sync-conflict'))).toEqual([]);

    // A copy of a deliverable in a sub-folder shows the same way; keeping the other trashes the copy beside it.
    mkdirSync(join(dir, 'deliverables'), { recursive: true });
    writeFileSync(join(dir, 'deliverables', 'report.md'), 'Our report\n');
    writeFileSync(join(dir, 'deliverables', 'report (conflicted copy 2026-12-17).md'), 'Their report\n');
    await notice.getByRole('button', { name: /^Compare deliverables\/report \(conflicted copy/ }).click({ timeout: kWithinMs });
    const reportSides = page.getByRole('region', { name: /deliverables\/report \(conflicted copy.* beside deliverables\/report\.md/ });
    await expect(reportSides).toContainText('Their report');
    await expect(reportSides).toContainText('Our report');
    await reportSides.getByRole('button', { name: 'Keep the other' }).click();
    await expect(page.getByText('Kept deliverables/report.md; the copy is in the trash.')).toBeVisible();
    expect(readFileSync(join(dir, 'deliverables', 'report.md'), 'utf-8')).toBe('Our report\n');
    const reportTrash = readdirSync(join(dir, 'deliverables')).filter((n) => n.startsWith('.deleted-report (conflicted copy'));
    expect(reportTrash).toHaveLength(1);
    expect(readdirSync(join(dir, 'deliverables')).filter((n) => !n.startsWith('.'))).toEqual(['report.md']);
  });
});

/** A published workflow `brief` whose one stage asks for two inputs. */
function writeInputsWorkflow(vault: string): void {
  const dir = join(vault, 'workflows', 'brief', 'versions', 'v1');
  mkdirSync(join(dir, 'stages'), { recursive: true });
  writeFileSync(
    join(dir, 'workflow.md'),
    ['---', 'id: brief', 'name: Client brief', 'schema_version: 1', 'capability_pack: documents', 'stages:', '- 01-brief.md', '---', ''].join('\n'),
  );
  writeFileSync(
    join(dir, 'stages', '01-brief.md'),
    [
      '---',
      'name: Brief',
      'goal: Write the brief.',
      'operator_inputs:',
      '- key: client_name',
      '  label: Client name',
      '  type: short_text',
      '  required: true',
      '- key: scope',
      '  label: Scope',
      '  type: long_text',
      '  required: false',
      'artifact_inputs: []',
      'artifact_outputs:',
      '- deliverables/brief.md',
      'gate: false',
      '---',
      '',
      'Write the brief for {{inputs.client_name}}.',
      '',
    ].join('\n'),
  );
}

test.describe('operator stage inputs', () => {
  let world: FolderWorld;
  test.beforeAll(async () => {
    world = await startFolderWorld();
    writeInputsWorkflow(world.vault);
    await world.api('POST', '/api/projects', { slug: 'typing', client: 'Typing Ltd', workflow_ref: 'brief@v1' });
    await world.api('POST', '/api/projects/typing/comments', { body: 'First thread' });
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  test('what the user types in a stage’s inputs survives the page following edits made elsewhere', async ({ page }) => {
    const dir = world.projectDir('typing');
    await page.goto(world.app.url + '#/projects/typing/stage');
    const name = page.getByRole('textbox', { name: /^Client name/ });
    const scope = page.getByRole('textbox', { name: /^Scope/ });
    await expect(name).toBeVisible();
    await following(page);
    // Whatever the page sends from here on is the user's doing; nothing is.
    const sent: string[] = [];
    page.on('request', (r) => {
      if (r.method() !== 'GET') sent.push(`${r.method()} ${r.url()}`);
    });
    const indexBefore = readFileSync(join(dir, 'index.md'), 'utf-8');

    await name.fill('Acme Corporation');
    await scope.click();
    await page.keyboard.type('Audit the site\nand the shop');
    // The caret in the middle of the text, as it is while one corrects a word.
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowLeft');

    // Another program edits the index, writes the stage's deliverable, the comments and the notes.
    editElsewhere(join(dir, 'index.md'), 'client: Typing Ltd', 'client: Typing Renamed');
    await expect(page.getByRole('heading', { level: 1, name: 'Typing Renamed' })).toBeVisible({ timeout: kWithinMs });
    mkdirSync(join(dir, 'deliverables'), { recursive: true });
    writeFileSync(join(dir, 'deliverables', 'brief.md'), '# Brief\n\nWritten elsewhere.\n');
    editElsewhere(join(dir, 'comments.md'), 'First thread', 'First thread, edited');
    writeFileSync(join(dir, 'notes.md'), 'A note from elsewhere\n');
    editElsewhere(join(dir, 'index.md'), 'client: Typing Renamed', 'client: Typing Again');
    await expect(page.getByRole('heading', { level: 1, name: 'Typing Again' })).toBeVisible({ timeout: kWithinMs });

    await expect(name).toHaveValue('Acme Corporation');
    await expect(scope).toHaveValue('Audit the site\nand the shop');
    await expect(scope).toBeFocused();
    expect(await scope.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).toEqual([23, 23]);
    await expect(page.getByText('Unsaved changes', { exact: true })).toBeVisible();
    // Typing goes on where the caret was.
    await page.keyboard.type('web ');
    await expect(scope).toHaveValue('Audit the site\nand the web shop');
    expect(sent).toEqual([]);
    expect(readFileSync(join(dir, 'index.md'), 'utf-8')).toBe(indexBefore.replace('client: Typing Ltd', 'client: Typing Again'));
  });

  const kBriefStage = encodeURIComponent('stg::01-brief');

  /** A project on `brief` whose stage inputs were saved (by another machine, say) before the page opens. */
  async function withSavedInputs(slug: string, values: Record<string, string>): Promise<string> {
    await world.api('POST', '/api/projects', { slug, client: `${slug} client`, workflow_ref: 'brief@v1' });
    await world.api('PUT', `/api/projects/${slug}/stage_inputs/${kBriefStage}`, { values });
    return join(world.projectDir(slug), 'index.md');
  }

  async function openInputs(page: Page, slug: string) {
    await page.goto(world.app.url + `#/projects/${slug}/stage`);
    const name = page.getByRole('textbox', { name: /^Client name/ });
    const scope = page.getByRole('textbox', { name: /^Scope/ });
    await expect(name).not.toHaveValue('');
    await following(page);
    return { name, scope };
  }

  test('stage inputs changed on disk with nothing unsaved: the form shows them and saves over them cleanly', async ({ page }) => {
    const index = await withSavedInputs('quiet', { client_name: 'Zeta Ltd', scope: 'The site' });
    const { name, scope } = await openInputs(page, 'quiet');
    await expect(name).toHaveValue('Zeta Ltd');

    editElsewhere(index, 'Zeta Ltd', 'Zeta from elsewhere');
    await expect(name).toHaveValue('Zeta from elsewhere', { timeout: kWithinMs });
    await expect(scope).toHaveValue('The site');
    await expect(page.getByText('The inputs changed on disk')).toHaveCount(0);
    await expect(page.getByText('Unsaved changes', { exact: true })).toHaveCount(0);

    // The form took the new validator too: its next save is not refused.
    await scope.fill('The site and the shop');
    await page.getByRole('button', { name: 'Save inputs' }).click();
    await expect(page.getByText('Inputs saved.')).toBeVisible();
    expect(await world.api('GET', `/api/projects/quiet/stage_inputs/${kBriefStage}`)).toEqual({ client_name: 'Zeta from elsewhere', scope: 'The site and the shop' });
  });

  test('stage inputs changed on disk under unsaved typing: the notice, the stale save refused, keep mine', async ({ page }) => {
    const index = await withSavedInputs('clash', { client_name: 'Zeta Ltd', scope: 'The site' });
    const { name, scope } = await openInputs(page, 'clash');
    await scope.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' and the shop');
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');

    editElsewhere(index, 'Zeta Ltd', 'Zeta from elsewhere');
    const notice = page.getByRole('status').filter({ hasText: 'The inputs changed on disk' });
    await expect(notice).toBeVisible({ timeout: kWithinMs });
    await expect(notice).toContainText('Client name: on disk “Zeta from elsewhere”, yours “Zeta Ltd”');
    await expect(notice).toContainText('Scope: on disk “The site”, yours “The site and the shop”');
    // What the user typed, the focus and the caret are as they were.
    await expect(name).toHaveValue('Zeta Ltd');
    await expect(scope).toHaveValue('The site and the shop');
    await expect(scope).toBeFocused();
    expect(await scope.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).toEqual([16, 16]);

    // Saving as if nothing happened: the service refuses the stale save.
    await page.getByRole('button', { name: 'Save inputs' }).click();
    const refused = page.getByRole('status').filter({ hasText: 'Not saved: the inputs changed on disk' });
    await expect(refused).toBeVisible();
    expect(readFileSync(index, 'utf-8')).toContain('Zeta from elsewhere');
    expect(readFileSync(index, 'utf-8')).not.toContain('and the shop');
    await expect(scope).toHaveValue('The site and the shop');

    // Keep mine: saved over theirs knowingly.
    await refused.getByRole('button', { name: 'Keep mine' }).click();
    await expect(page.getByText('Inputs saved.')).toBeVisible();
    await expect(refused).toHaveCount(0);
    expect(await world.api('GET', `/api/projects/clash/stage_inputs/${kBriefStage}`)).toEqual({ client_name: 'Zeta Ltd', scope: 'The site and the shop' });
  });

  test('stage inputs changed on disk under unsaved typing: load theirs drops the typing', async ({ page }) => {
    const index = await withSavedInputs('theirs', { client_name: 'Zeta Ltd', scope: '' });
    const { name, scope } = await openInputs(page, 'theirs');
    await scope.fill('Mine');
    editElsewhere(index, 'Zeta Ltd', 'Zeta from elsewhere');
    const notice = page.getByRole('status').filter({ hasText: 'The inputs changed on disk' });
    await notice.getByRole('button', { name: 'Load theirs' }).click({ timeout: kWithinMs });
    await expect(name).toHaveValue('Zeta from elsewhere');
    await expect(scope).toHaveValue('');
    await expect(notice).toHaveCount(0);
    await expect(page.getByText('Unsaved changes', { exact: true })).toHaveCount(0);
    expect(readFileSync(index, 'utf-8')).toContain('Zeta from elsewhere');
  });
});

test.describe('builder', () => {
  let app: RunningApp;
  test.afterEach(async () => {
    await app?.stop();
  });

  async function openEditor(page: Page): Promise<string> {
    app = await startApp('builder');
    writeBuilderConfig(app.home, app.vault);
    writeWorkflow(app.vault, 'acme', 'Acme flow', 2);
    await page.goto(app.url + '#/workflows/acme');
    await expect(page.getByRole('heading', { level: 1, name: 'Acme flow' })).toBeVisible();
    await following(page);
    return join(app.vault, 'workflows', 'acme', 'workflow.md');
  }

  test('a draft changed on disk loads at once while nothing is unsaved', async ({ page }) => {
    const file = await openEditor(page);
    editElsewhere(file, 'name: Acme flow', 'name: Acme renamed elsewhere');
    await expect(page.getByRole('heading', { level: 1, name: 'Acme renamed elsewhere' })).toBeVisible({ timeout: kWithinMs });
    await expect(page.getByText('The workflow changed on disk')).toHaveCount(0);
  });

  test('under unsaved edits: changed on disk, the stale save refused, keep mine', async ({ page }) => {
    const file = await openEditor(page);
    const name = page.getByRole('textbox', { name: 'Workflow name' });
    await name.fill('Acme flow, my edit');

    editElsewhere(file, "description: ''", 'description: Theirs, from another machine');
    const notice = page.getByRole('status').filter({ hasText: 'The workflow changed on disk' });
    await expect(notice).toBeVisible({ timeout: kWithinMs });
    await expect(name).toHaveValue('Acme flow, my edit');
    await notice.getByRole('button', { name: 'Show the differences' }).click();
    await expect(notice).toContainText('the file on disk');

    // Saving as if nothing happened: the service refuses the stale save.
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const refused = page.getByRole('status').filter({ hasText: 'Not saved: the workflow changed on disk' });
    await expect(refused).toBeVisible();
    expect(readFileSync(file, 'utf-8')).toContain('Theirs, from another machine');
    await expect(name).toHaveValue('Acme flow, my edit');

    // Keep mine: saved over it knowingly.
    await refused.getByRole('button', { name: 'Keep mine' }).click();
    await expect(page.getByText('Saved to the shared folder.')).toBeVisible();
    expect(readFileSync(file, 'utf-8')).toContain('Acme flow, my edit');
  });

  test('load theirs drops the unsaved edit', async ({ page }) => {
    const file = await openEditor(page);
    await page.getByRole('textbox', { name: 'Workflow name' }).fill('Mine');
    editElsewhere(file, 'name: Acme flow', 'name: Theirs');
    const notice = page.getByRole('status').filter({ hasText: 'The workflow changed on disk' });
    await notice.getByRole('button', { name: 'Load theirs' }).click();
    await expect(page.getByRole('heading', { level: 1, name: 'Theirs' })).toBeVisible();
    await expect(page.getByText('Unsaved changes', { exact: true })).toHaveCount(0);
  });
});
