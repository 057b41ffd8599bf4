// The project folder's budgets, measured in headless Chromium against the
// real operator: a 1 MB markdown deliverable opens rendered without a
// main-thread task over 100 ms, and 500 comment threads render and filter
// without a task over 50 ms. Figures are printed; only a broken page fails.
import { expect, test, type Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFolderWorld } from '../support/folder-world';

declare global {
  interface Window {
    folderLongTasks: number[];
  }
}

const RUNS = 2;

/** About `bytes` of deliverable-like markdown: headings, paragraphs, lists, tables and code. */
function bigMarkdown(bytes: number): string {
  const parts: string[] = ['# Requirements specification\n'];
  let size = parts[0].length;
  for (let i = 1; size < bytes; i++) {
    const block =
      `## ${i}. Section ${i}\n\n` +
      `The system **shall** handle case ${i} as the client described it in the workshop, ` +
      `with [a link](https://example.com/${i}) and \`inline code\`. `.repeat(4) +
      `\n\n- First point of section ${i}\n- Second point, *emphasised*\n  - a nested point\n\n` +
      `| Field | Value |\n|---|---|\n| id | ${i} |\n| owner | Team ${i % 7} |\n\n` +
      '```yaml\n' + `key_${i}: value\nlist: [a, b, c]\n` + '```\n\n';
    parts.push(block);
    size += block.length;
  }
  return parts.join('\n');
}

function commentsFile(count: number): string {
  const sections: string[] = [];
  for (let i = 0; i < count; i++) {
    const resolved = i % 3 === 0;
    const file = i % 2 === 0 ? 'big.md' : 'intake.md';
    const min = String(i % 60).padStart(2, '0');
    const header =
      `- [${resolved ? 'x' : ' '}] **Reviewer ${i % 5}** · 2026-05-18 14:${min} · stage: \`stg::01-intake\` · file: \`${file}\`` +
      (resolved ? ` · resolved by Lee, 2026-05-18 15:${min}` : '') +
      ` <!-- c-2026051814${min}00${String(i).padStart(3, '0')}-${i.toString(16).padStart(8, '0')} -->`;
    const reply = i % 4 === 0 ? `\n\n> **Lee** · 2026-05-18 15:${min} <!-- r-2026051815${min}00000-${i.toString(16).padStart(8, '0')} -->\n> Agreed, point ${i}.` : '';
    sections.push(`${header}\n\nComment number ${i} about the wording of requirement ${i}; please check the budget figure.${reply}\n`);
  }
  return sections.join('\n---\n\n');
}

/**
 * Runs `work` and answers the main thread's long tasks twice: as the page saw
 * them (wall time, which on a shared machine includes waiting for a core)
 * and as CPU time from a Chromium trace (what the page itself cost).
 */
async function longTasksDuring(page: Page, work: () => Promise<void>): Promise<number[]> {
  await page.evaluate(() => (window.folderLongTasks = []));
  const browser = page.context().browser()!;
  await browser.startTracing(page, { categories: ['toplevel', 'disabled-by-default-devtools.timeline'] });
  try {
    await work();
    // Let a trailing task finish and be reported.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
  } finally {
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8')) as {
      traceEvents: {
        name: string;
        ph: string;
        pid: number;
        tid: number;
        ts: number;
        dur: number;
        tdur?: number;
        args?: { name?: string; chrome_mojo_event_info?: { mojo_interface_tag?: string } };
      }[];
    };
    const main = new Set(
      trace.traceEvents
        .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
        .map((e) => `${e.pid}:${e.tid}`),
    );
    // The test's own probes (locators, waits, evaluate, a click's checks) run in the page as EvaluateScript
    // tasks or as DevTools commands (a "Receive mojo message" of the DevToolsSession interface, which can
    // force a layout of the whole page) sent by the driver; they are not the page's work and are left out.
    const probes = trace.traceEvents.filter(
      (e) =>
        main.has(`${e.pid}:${e.tid}`) &&
        (e.name === 'EvaluateScript' ||
          (e.name === 'Receive mojo message' &&
            e.args?.chrome_mojo_event_info?.mojo_interface_tag === 'blink.mojom.DevToolsSession')),
    );
    lastCpu = trace.traceEvents
      .filter((e) => e.name === 'RunTask' && e.ph === 'X' && main.has(`${e.pid}:${e.tid}`) && e.tdur !== undefined)
      .filter((t) => !probes.some((p) => p.pid === t.pid && p.tid === t.tid && p.ts >= t.ts && p.ts <= t.ts + t.dur))
      .map((e) => e.tdur! / 1000);
  }
  return page.evaluate(() => window.folderLongTasks.slice());
}

/** CPU times (ms) of the page's own main-thread tasks during the last longTasksDuring. */
let lastCpu: number[] = [];
const cpuSummary = () => {
  const over = (ms: number) => lastCpu.filter((x) => x > ms).length;
  return `CPU: longest task ${worst(lastCpu).toFixed(0)} ms, tasks over 50 ms: ${over(50)}, over 100 ms: ${over(100)}`;
};

function threadCount(page: Page, n: number) {
  return page.waitForFunction((want) => document.querySelectorAll('li:not([hidden]) > article.thread').length === want, n, { polling: 100 });
}

const fmt = (xs: number[]) => (xs.length ? xs.map((x) => x.toFixed(0)).join(', ') : 'none');
const worst = (xs: number[]) => (xs.length ? Math.max(...xs) : 0);

test('operator files: a 1 MB deliverable and 500 comment threads', async ({ page }) => {
  const world = await startFolderWorld();
  try {
    await world.api('POST', '/api/projects', { slug: 'big', client: 'Big Co', workflow_ref: 'intake@v1' });
    const dir = world.projectDir('big');
    mkdirSync(dir, { recursive: true });
    const text = bigMarkdown(1024 * 1024);
    const sections = text.split('\n## ').length - 1;
    writeFileSync(join(dir, 'big.md'), text);
    writeFileSync(join(dir, 'comments.md'), commentsFile(500));

    await page.addInitScript(() => {
      window.folderLongTasks = [];
      try {
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.folderLongTasks.push(e.duration);
        }).observe({ type: 'longtask', buffered: true });
      } catch {
        /* no long-task timing in this engine */
      }
    });

    // The 1 MB file, opened from the file list until the last piece is rendered.
    const openWorst: number[] = [];
    const openCpu: number[] = [];
    const openTimes: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto(world.app.url + '#/projects/big/files');
      const link = page.getByRole('navigation', { name: 'Project files' }).getByRole('link', { name: /big\.md/ });
      await expect(link).toBeVisible();
      let elapsed = 0;
      const tasks = await longTasksDuring(page, async () => {
        const start = Date.now();
        await link.click();
        // A plain query: role queries over a 1 MB document would be the long tasks measured here.
        await page.waitForFunction(
          () => document.querySelector('[aria-label="Rendered big.md"]')?.getAttribute('aria-busy') === 'false',
          null,
          { timeout: 60_000, polling: 250 },
        );
        elapsed = Date.now() - start;
      });
      const headings = await page.evaluate(
        () => document.querySelectorAll('[aria-label="Rendered big.md"] h2').length,
      );
      expect(headings).toBe(sections);
      openWorst.push(worst(tasks));
      openCpu.push(worst(lastCpu));
      openTimes.push(elapsed);
      console.log(`1 MB deliverable, run ${run + 1}: fully rendered in ${elapsed} ms; ${cpuSummary()}; long tasks (wall, ms): ${fmt(tasks)}`);
    }
    console.log(
      `1 MB deliverable (${(text.length / 1024).toFixed(0)} KB): longest main-thread task ${worst(openCpu).toFixed(0)} ms of CPU, ` +
        `${worst(openWorst).toFixed(0)} ms of wall time (budget 100 ms); fully rendered in ${fmt(openTimes)} ms`,
    );

    // 500 threads in the project-wide list: show all, then filter by typing.
    const listWorst: number[] = [];
    const cpuWorst: number[] = [];
    const filterCpuWorst: number[] = [];
    const filterWorst: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto(world.app.url + '#/projects/big/activity');
      const openTasks = await longTasksDuring(page, async () => {
        await page.getByRole('tab', { name: 'Comments' }).click();
        await threadCount(page, 333);
      });
      const openCpuText = cpuSummary();
      cpuWorst.push(worst(lastCpu));
      const all = page.getByRole('button', { name: /^All \(500\)/ });
      await expect(all).toBeVisible({ timeout: 30_000 });
      const listTasks = await longTasksDuring(page, async () => {
        await all.click();
        await threadCount(page, 500);
      });
      const listCpuText = cpuSummary();
      cpuWorst.push(worst(lastCpu));
      const filter = page.getByRole('searchbox', { name: 'Filter comments' });
      const filterTasks = await longTasksDuring(page, async () => {
        await filter.pressSequentially('requirement 427;', { delay: 30 });
        await threadCount(page, 1);
        await filter.fill('');
        await threadCount(page, 500);
      });
      const filterCpuText = cpuSummary();
      filterCpuWorst.push(worst(lastCpu));
      listWorst.push(worst(openTasks), worst(listTasks));
      filterWorst.push(worst(filterTasks));
      console.log(
        `500 threads, run ${run + 1}: opening the tab (333 open): ${openCpuText}, wall ${fmt(openTasks)}; ` +
          `showing all: ${listCpuText}, wall ${fmt(listTasks)}; while filtering: ${filterCpuText}, wall ${fmt(filterTasks)}`,
      );
    }
    console.log(
      `500 comment threads: longest task rendering ${worst(cpuWorst).toFixed(0)} ms of CPU (${worst(listWorst).toFixed(0)} ms wall), ` +
        `while filtering ${worst(filterCpuWorst).toFixed(0)} ms of CPU (${worst(filterWorst).toFixed(0)} ms wall) (budget 50 ms)`,
    );
  } finally {
    await world.stop();
  }
});
