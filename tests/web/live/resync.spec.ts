// A resync (the service's watcher overflowed, lost a watch or reached the
// watch limit) asks every open screen to read everything again: what was
// missed shows, and what the user is typing survives. The watch-limit
// notice says that changes from elsewhere may show late. The change stream
// is played by the test here (the service sends these only when the
// machine's watcher gives out); the pages and the rest of the API are real.
import { readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from '../support/guarded';
import { startFolderWorld, type FolderWorld } from '../support/folder-world';
import { type RunningApp, startApp } from '../support/service';
import { writeBuilderConfig, writeWorkflow } from '../builder/fixtures';

const kNotice =
  'This computer limits how many folders a program may watch, and the shared folder has more. Changes made ' +
  'outside this app may take up to a minute to show.';

type Frame = { type: string; seq: number } & Record<string, unknown>;

/**
 * The page's change stream: each connection the page opens answers the
 * frames of the next `send` (and ends, so the page connects again), waiting
 * until there is one.
 */
async function playedFeed(page: Page): Promise<{ send(frames: Frame[]): void; connections(): number }> {
  const queued: Frame[][] = [];
  const waiting: Array<(frames: Frame[]) => void> = [];
  let connections = 0;
  await page.route('**/api/changes', async (route) => {
    connections += 1;
    const frames = queued.shift() ?? (await new Promise<Frame[]>((ok) => waiting.push(ok)));
    await route.fulfill({
      status: 200,
      headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-store' },
      body: frames.map((f) => `id: ${f.seq}\ndata: ${JSON.stringify(f)}\n\n`).join(''),
    });
  });
  return {
    send(frames) {
      const next = waiting.shift();
      if (next) next(frames);
      else queued.push(frames);
    },
    connections: () => connections,
  };
}

const hello = (seq: number): Frame => ({ type: 'hello', seq, watching: true, watch_limit: true, notice: kNotice });
const resync = (seq: number): Frame => ({ type: 'resync', seq, reason: 'watch_limit', notice: kNotice });

test.afterEach(async ({ page }) => {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
});

test('builder: the watch-limit notice shows; a resync re-reads the draft and keeps unsaved edits', async ({ page }) => {
  const app: RunningApp = await startApp('builder');
  try {
    writeBuilderConfig(app.home, app.vault);
    writeWorkflow(app.vault, 'acme', 'Acme flow', 2);
    const feed = await playedFeed(page);
    feed.send([hello(1)]);
    const loaded = page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith('/api/workflows/acme'));
    await page.goto(app.url + '#/workflows/acme');
    const tagAtLoad = (await loaded).headers()['etag'];
    expect(tagAtLoad).toBeTruthy();
    await expect(page.getByRole('heading', { level: 1, name: 'Acme flow' })).toBeVisible();
    const notice = page.getByRole('status').filter({ hasText: 'Changes made outside the builder may show late' });
    await expect(notice).toContainText('up to a minute');

    const name = page.getByRole('textbox', { name: 'Workflow name' });
    await name.fill('Acme flow, my edit');
    // Touched but not changed (a sync tool setting the times): the validator
    // read back differs, the workflow does not; the resync re-reads and says nothing.
    const file = join(app.vault, 'workflows', 'acme', 'workflow.md');
    const anHourAgo = new Date(Date.now() - 3600_000);
    utimesSync(file, anHourAgo, anHourAgo);
    const reads = () => page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith('/api/workflows/acme'));
    let read = reads();
    feed.send([hello(1), resync(2)]);
    expect((await read).headers()['etag']).not.toBe(tagAtLoad);
    // What the answer leads to is drawn by the next frame.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await expect(name).toHaveValue('Acme flow, my edit');
    await expect(page.getByText('The workflow changed on disk')).toHaveCount(0);

    // A change the watcher missed shows with the next resync.
    writeFileSync(file, readFileSync(file, 'utf-8').replace("description: ''", 'description: Missed by the watcher'));
    read = reads();
    feed.send([hello(2), resync(3)]);
    await read;
    await expect(page.getByRole('status').filter({ hasText: 'The workflow changed on disk' })).toBeVisible();
    await expect(name).toHaveValue('Acme flow, my edit');
    await expect(notice).toBeVisible();
  } finally {
    await app.stop();
  }
});

test.describe('operator', () => {
  let world: FolderWorld;
  test.beforeAll(async () => {
    world = await startFolderWorld();
    await world.api('POST', '/api/projects', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' });
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  test('the watch-limit notice shows; a resync re-reads the project and keeps what is typed', async ({ page }) => {
    const feed = await playedFeed(page);
    feed.send([hello(1)]);
    await page.goto(world.app.url + '#/projects/acme/comments');
    await expect(page.getByRole('heading', { level: 1, name: 'Acme Ltd' })).toBeVisible();
    await expect(page.getByRole('status').filter({ hasText: 'Changes made outside this app may show late' })).toContainText(
      'up to a minute',
    );
    const box = page.getByRole('textbox').first();
    await box.fill('A half-written question');

    // Edits the watcher missed: the page shows them once the resync comes.
    const dir = world.projectDir('acme');
    const index = join(dir, 'index.md');
    writeFileSync(index, readFileSync(index, 'utf-8').replace('client: Acme Ltd', 'client: Acme Missed'));
    await world.api('POST', '/api/projects/acme/comments', { body: 'A thread the page was not told about' });
    feed.send([hello(1), resync(2)]);
    await expect(page.getByRole('heading', { level: 1, name: 'Acme Missed' })).toBeVisible({ timeout: 1000 });
    await expect(page.getByText('A thread the page was not told about')).toBeVisible({ timeout: 1000 });
    await expect(box).toHaveValue('A half-written question');
    await expect(box).toBeFocused();
  });
});
