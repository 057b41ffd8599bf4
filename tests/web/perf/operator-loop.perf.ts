// The operator's daily-loop budgets, measured in headless Chromium against
// the real service and the stand-in claude program:
//   - first meaningful paint of the project list (≤ 300 ms after navigation);
//   - a run streaming 1,000 token events a second for 10 s: every token shown
//     in order, no main-thread task over 50 ms, and the transcript's DOM work
//     per update bounded by what changed (not by the transcript's length);
//   - the 1,000-project vault (v1000 of ../shared/bench/gen_vault.py) renders
//     (a hundred rows per table, then "Show more") and filters without a task
//     over 50 ms.
// Figures are printed; only a broken page fails here.
import { expect, test, type Page } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { makeOperatorWorld } from '../support/operator-world';
import { makeRoot, sourceDir, startApp } from '../support/service';

declare global {
  interface Window {
    opLongTasks: number[];
    opRowShown?: number;
    opMutations: { updates: number; added: number; removed: number; maxAdded: number };
  }
}

const RUNS = 5;
const genVault = process.env.NALTO_GEN_VAULT ?? resolve(sourceDir, '..', 'shared', 'bench', 'gen_vault.py');

// A build of the page elsewhere than apps/operator/frontend/dist (to measure one build while another is made).
const distEnv = process.env.NALTO_OPERATOR_DIST ? { WORKFLOW_OPERATOR_FRONTEND_DIST: process.env.NALTO_OPERATOR_DIST } : undefined;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const describeTasks = (xs: number[]) =>
  xs.length === 0 ? 'none' : `${xs.length} (longest ${Math.max(...xs).toFixed(0)} ms, over 50 ms: ${xs.filter((x) => x > 50).length})`;

function writeConfig(home: string, vault: string, claude: string, knowledgeRepo?: string): void {
  const dir = join(home, '.config', 'workflow-operator');
  mkdirSync(dir, { recursive: true });
  const config: Record<string, string> = { claude_binary: claude, vault_root: vault, display_name: 'Bench' };
  if (knowledgeRepo) config.knowledge_repo = knowledgeRepo;
  writeFileSync(join(dir, 'config.json'), JSON.stringify(config, null, 2) + '\n');
}

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  tdur?: number;
  args?: { name?: string; data_len?: number; chrome_mojo_event_info?: { mojo_interface_tag?: string } };
}

/**
 * Runs `action` under a Chromium trace and returns the main-thread tasks'
 * CPU times in ms, without the test's own DevTools commands. On a shared machine a task's wall time includes waiting
 * for a core; its thread time does not, and is what the page itself costs.
 *
 * With `answerBytes`, tasks in which DevTools decodes its own copy of an
 * answer of that size are returned apart: Playwright keeps the Network
 * domain on, and Chromium then decodes every text answer on the page's
 * thread to keep it for the inspector, which a user's browser (or the app's
 * window) never does. Telling them apart needs the "blink" category, which
 * makes every task a little slower.
 */
async function taskCpuTimes(page: Page, action: () => Promise<void>): Promise<number[]>;
async function taskCpuTimes(
  page: Page,
  action: () => Promise<void>,
  answerBytes: number,
): Promise<{ page: number[]; devtools: number[] }>;
async function taskCpuTimes(
  page: Page,
  action: () => Promise<void>,
  answerBytes?: number,
): Promise<number[] | { page: number[]; devtools: number[] }> {
  const browser = page.context().browser()!;
  const categories = ['toplevel', 'disabled-by-default-devtools.timeline'];
  if (answerBytes !== undefined) categories.push('blink');
  await browser.startTracing(page, { categories });
  try {
    await action();
  } catch (e) {
    await browser.stopTracing();
    throw e;
  }
  const trace = JSON.parse((await browser.stopTracing()).toString('utf8')) as { traceEvents: TraceEvent[] };
  const main = new Set(
    trace.traceEvents
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = trace.traceEvents.filter((e) => e.ph === 'X' && main.has(`${e.pid}:${e.tid}`));
  // The test's own probes (waiting for rows, a click's checks) reach the page as DevTools commands, each a
  // task of its own that can force a layout of the whole page: not the page's work, left out.
  const commands = onMain.filter(
    (e) =>
      e.name === 'Receive mojo message' && e.args?.chrome_mojo_event_info?.mojo_interface_tag === 'blink.mojom.DevToolsSession',
  );
  const tasks = onMain.filter(
    (e) =>
      e.name === 'RunTask' &&
      e.tdur !== undefined &&
      e.dur !== undefined &&
      !commands.some((c) => c.pid === e.pid && c.tid === e.tid && c.ts >= e.ts && c.ts <= e.ts + e.dur!),
  );
  const cpu = (e: TraceEvent) => e.tdur! / 1000;
  if (answerBytes === undefined) return tasks.map(cpu);
  const copies = onMain.filter((e) => e.name === 'TextResourceDecoder::Decode' && e.args?.data_len === answerBytes);
  const isCopy = (t: TraceEvent) =>
    copies.some((c) => c.pid === t.pid && c.tid === t.tid && c.ts >= t.ts && c.ts <= t.ts + t.dur!);
  return { page: tasks.filter((t) => !isCopy(t)).map(cpu), devtools: tasks.filter(isCopy).map(cpu) };
}

const describeCpu = (xs: number[]) => {
  const long = xs.filter((x) => x > 50);
  return `${xs.length} tasks, longest ${Math.max(0, ...xs).toFixed(1)} ms of CPU, over 50 ms: ${long.length}`;
};

async function watchLongTasks(page: Page): Promise<void> {
  await page.addInitScript(() => {
    window.opLongTasks = [];
    try {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.opLongTasks.push(e.duration);
      }).observe({ type: 'longtask', buffered: true });
    } catch {
      /* no long-task timing in this engine */
    }
    // The first paint that shows what the user came for: a project row.
    const watch = new MutationObserver(() => {
      if (window.opRowShown === undefined && document.querySelector('table.projects tbody tr')) {
        window.opRowShown = performance.now();
        requestAnimationFrame(() => (window.opRowShown = Math.max(window.opRowShown ?? 0, performance.now())));
        watch.disconnect();
      }
    });
    document.addEventListener('DOMContentLoaded', () => watch.observe(document.body, { childList: true, subtree: true }));
  });
}

async function paintTimes(page: Page, url: string, firstRow: string): Promise<{ fcp: number[]; shown: number[] }> {
  const fcp: number[] = [];
  const shown: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    await page.goto('about:blank');
    await page.goto(url);
    await expect(page.getByRole('link', { name: firstRow }).first()).toBeVisible({ timeout: 90_000 });
    const t = await page.evaluate(() => ({
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      shown: window.opRowShown ?? NaN,
    }));
    fcp.push(t.fcp);
    shown.push(t.shown);
  }
  return { fcp, shown };
}

test('operator: first meaningful paint, and a run of 1,000 token events a second for 10 s', async ({ page }) => {
  const world = makeOperatorWorld();
  writeConfig(world.home, world.vault, world.claude, world.knowledgeRepo);
  const app = await startApp('operator', { folders: world, env: distEnv });
  try {
    const api = (p: string, method = 'GET', body?: unknown) =>
      fetch(app.url + 'api/' + p, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
    for (let i = 1; i <= 12; i++) {
      const r = await api('projects', 'POST', { slug: `client-${i}`, client: `Client ${i}`, workflow_ref: 'intake@v1' });
      expect(r.status).toBe(201);
    }
    await api('projects/client-1/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Client 1' } });

    await watchLongTasks(page);
    const { fcp, shown } = await paintTimes(page, app.url, 'Client 1');
    console.log(`operator first contentful paint: median ${median(fcp).toFixed(0)} ms (runs ${fcp.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(
      `operator first meaningful paint (project rows painted): median ${median(shown).toFixed(0)} ms ` +
        `(runs ${shown.map((x) => x.toFixed(0)).join(', ')}; budget 300 ms)`,
    );

    // The stream: 10,000 token events at 1,000 a second.
    world.script([{ init: null }, { stream: { count: 10_000, rate: 1000 } }, { result: {} }]);
    await page.goto(app.url + '#/projects/client-1');
    const run = page.getByRole('button', { name: 'Run stage', exact: true });
    await expect(run).toBeEnabled();
    const transcript = page.getByRole('region', { name: 'Transcript' });
    await page.evaluate(() => {
      window.opLongTasks = [];
      window.opMutations = { updates: 0, added: 0, removed: 0, maxAdded: 0 };
      const region = document.querySelector('section.conversation')!;
      new MutationObserver((records) => {
        let added = 0;
        let removed = 0;
        for (const r of records) {
          added += r.addedNodes.length;
          removed += r.removedNodes.length;
        }
        const m = window.opMutations;
        m.updates++;
        m.added += added;
        m.removed += removed;
        m.maxAdded = Math.max(m.maxAdded, added);
      }).observe(region, { childList: true, subtree: true, characterData: true });
    });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const threadTime = async () =>
      ((await cdp.send('Performance.getMetrics')).metrics.find((m: { name: string }) => m.name === 'ThreadTime')?.value ?? NaN) as number;
    const before = await threadTime();
    const started = Date.now();
    const cpuTasks = await taskCpuTimes(page, async () => {
      await run.click();
      await expect(page.getByRole('button', { name: 'Run stage again' })).toBeEnabled({ timeout: 60_000 });
    });
    const seconds = (Date.now() - started) / 1000;
    const cpu = (await threadTime()) - before;
    const tasks = await page.evaluate(() => window.opLongTasks.slice());
    const m = await page.evaluate(() => window.opMutations);

    const history = (await (await api('projects/client-1/history/stg::01-intake')).json()) as { type: string; text?: string }[];
    const tokens = history.filter((e) => e.type === 'token').map((e) => e.text ?? '');
    const shownText = (await transcript.evaluate((el) =>
      [...el.querySelectorAll('.transcript-text')].map((t) => t.textContent ?? '').join(''),
    )).replace(/\s+/g, '');
    const sentText = tokens.join('').replace(/\s+/g, '');
    expect(tokens.length).toBe(10_000);
    expect(shownText).toBe(sentText);
    console.log(`operator stream: ${tokens.length} token events in ${seconds.toFixed(1)} s, all shown in order`);
    console.log(`operator long tasks while streaming (wall time): ${describeTasks(tasks)}`);
    console.log(`operator main-thread tasks while streaming (CPU time): ${describeCpu(cpuTasks)}`);
    console.log(`operator main-thread CPU while streaming: ${(cpu * 1000).toFixed(0)} ms over ${seconds.toFixed(1)} s (${((cpu / seconds) * 100).toFixed(0)} %)`);
    console.log(
      `operator transcript DOM work: ${m.updates} mutation batches for ${tokens.length} tokens, ` +
        `${m.added} nodes added (${(m.added / Math.max(m.updates, 1)).toFixed(1)} per batch, most in one batch ${m.maxAdded})`,
    );
  } finally {
    await app.stop();
    rmSync(world.root, { recursive: true, force: true });
  }
});

test('operator: 1,000 projects render and filter', async ({ page }) => {
  test.skip(!existsSync(genVault), `no vault generator at ${genVault} (set NALTO_GEN_VAULT)`);
  test.setTimeout(600_000);
  const folders = makeRoot('nalto-operator-v1000-');
  rmSync(folders.vault, { recursive: true, force: true });
  execFileSync('/usr/bin/python3', [genVault, folders.vault, '--projects', '1000', '--workflows', '100', '--stages', '8', '--seed', '1']);
  writeConfig(folders.home, folders.vault, '/bin/true');
  const app = await startApp('operator', { folders, env: distEnv });
  try {
    const projects = (await (await fetch(app.url + 'api/projects?view=summary')).json()) as { client: string; phase: string }[];
    const first = projects.find((p) => p.phase !== 'closed') ?? projects[0];
    await watchLongTasks(page);
    const { fcp, shown } = await paintTimes(page, app.url, first.client);
    const renderTasks = await page.evaluate(() => window.opLongTasks.slice());
    const rows = page.getByRole('row');
    // The first hundred rows of each table (open, closed) and their header rows; "Show more" for the rest.
    const closedCount = projects.filter((p) => p.phase === 'closed').length;
    expect(closedCount > 0 && closedCount < projects.length).toBe(true);
    const firstRows = Math.min(100, projects.length - closedCount) + Math.min(100, closedCount) + 2;
    await expect(rows).toHaveCount(firstRows, { timeout: 90_000 });
    const allTasks = await page.evaluate(() => window.opLongTasks.slice());
    console.log(`operator v1000: ${projects.length} projects`);
    console.log(`operator v1000 first contentful paint: median ${median(fcp).toFixed(0)} ms`);
    console.log(`operator v1000 first rows painted: median ${median(shown).toFixed(0)} ms (runs ${shown.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`operator v1000 long tasks while the list renders (last run, to every row; wall time): ${describeTasks(allTasks)} (first rows: ${describeTasks(renderTasks)})`);

    const loadCpu = await taskCpuTimes(page, async () => {
      await page.goto('about:blank');
      await page.goto(app.url);
      await expect(rows).toHaveCount(firstRows, { timeout: 90_000 });
    });
    console.log(`operator v1000 main-thread tasks while the list loads and renders (CPU time): ${describeCpu(loadCpu)}`);
    // The page reads the summary form (gzipped by the service; DevTools decodes the inflated text).
    const answerBytes = Number((await fetch(app.url + 'api/projects?view=summary', { method: 'HEAD', headers: { 'Accept-Encoding': 'identity' } })).headers.get('content-length'));
    const loadParts = await taskCpuTimes(
      page,
      async () => {
        await page.goto('about:blank');
        await page.goto(app.url);
        await expect(rows).toHaveCount(firstRows, { timeout: 90_000 });
      },
      answerBytes,
    );
    console.log(
      `operator v1000 the same, the page's own tasks apart from DevTools' copy of the ${answerBytes}-byte answer ` +
        `(CPU time, traced with the blink category): page ${describeCpu(loadParts.page)}; ` +
        `DevTools' copy: ${loadParts.devtools.map((x) => x.toFixed(1) + ' ms').join(', ') || 'none'}`,
    );

    await page.evaluate(() => (window.opLongTasks = []));
    const filter = page.getByRole('searchbox', { name: 'Filter projects' });
    let matched = 0;
    const filterCpu = await taskCpuTimes(page, async () => {
      await filter.click();
      await page.keyboard.type('acme tran', { delay: 60 });
      await expect(rows.first()).toBeVisible();
      await page.waitForTimeout(300);
      matched = await rows.count();
      for (let i = 0; i < 'acme tran'.length; i++) await page.keyboard.press('Backspace', { delay: 60 });
      await expect(rows).toHaveCount(firstRows, { timeout: 90_000 });
    });
    const filterTasks = await page.evaluate(() => window.opLongTasks.slice());
    console.log(`operator v1000 long tasks while typing and clearing a filter (${matched} rows matched; wall time): ${describeTasks(filterTasks)}`);
    console.log(`operator v1000 main-thread tasks while typing and clearing a filter (CPU time): ${describeCpu(filterCpu)}`);

    const more = page.getByRole('region', { name: 'Open projects' }).getByRole('button', { name: /^Show \d+ more$/ });
    const moreCpu = await taskCpuTimes(page, async () => {
      await more.click();
      await expect(rows).toHaveCount(firstRows + Math.min(100, projects.length - closedCount - 100), { timeout: 90_000 });
    });
    console.log(`operator v1000 main-thread tasks for "Show more" (CPU time): ${describeCpu(moreCpu)}`);
  } finally {
    await app.stop();
    rmSync(folders.root, { recursive: true, force: true });
  }
});
