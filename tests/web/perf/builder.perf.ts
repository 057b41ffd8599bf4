// The builder's page budgets, measured in headless Chromium against the real
// service: first meaningful paint of the workflow list (≤ 300 ms after
// navigation), and main-thread long tasks while a 30-stage workflow opens and
// its prompt editor takes typing (none over 50 ms). Figures are printed; only
// a broken page fails here.
import { expect, test, type Page } from '@playwright/test';
import { startApp } from '../support/service';
import { writeBuilderConfig, writeWorkflow } from '../builder/fixtures';

const RUNS = 5;

declare global {
  interface Window {
    nltLongTasks: number[];
    nltListShown?: number;
  }
}

/**
 * Runs `action` under a Chromium trace and returns the CPU times (ms) of the
 * page's own main-thread tasks: on a shared machine a task's wall time
 * includes waiting for a core, its CPU time does not. The test's probes
 * (locators, waits) run in the page as scripts sent by the driver and are
 * left out.
 */
async function taskCpuTimes(page: Page, action: () => Promise<void>): Promise<number[]> {
  const browser = page.context().browser()!;
  await browser.startTracing(page, { categories: ['toplevel', 'disabled-by-default-devtools.timeline'] });
  try {
    await action();
  } catch (e) {
    await browser.stopTracing();
    throw e;
  }
  const trace = JSON.parse((await browser.stopTracing()).toString('utf8')) as {
    traceEvents: { name: string; ph: string; pid: number; tid: number; ts: number; dur?: number; tdur?: number; args?: { name?: string } }[];
  };
  const main = new Set(
    trace.traceEvents
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = trace.traceEvents.filter((e) => main.has(`${e.pid}:${e.tid}`));
  const probes = onMain.filter((e) => e.name === 'EvaluateScript');
  return onMain
    .filter((e) => e.name === 'RunTask' && e.ph === 'X' && e.tdur !== undefined && e.dur !== undefined)
    .filter((t) => !probes.some((p) => p.ts >= t.ts && p.ts <= t.ts + t.dur!))
    .map((e) => e.tdur! / 1000);
}

const describeCpu = (xs: number[]) =>
  `${xs.length} tasks, longest ${Math.max(0, ...xs).toFixed(1)} ms of CPU, over 50 ms: ${xs.filter((x) => x > 50).length}`;

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

test('builder: first meaningful paint and long tasks on a 30-stage workflow', async ({ page }) => {
  const app = await startApp('builder');
  try {
    writeBuilderConfig(app.home, app.vault);
    writeWorkflow(app.vault, 'thirty', 'Thirty stages', 30);
    for (let i = 1; i <= 5; i++) writeWorkflow(app.vault, `small-${i}`, `Small ${i}`, 3);

    await page.addInitScript(() => {
      window.nltLongTasks = [];
      try {
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.nltLongTasks.push(e.duration);
        }).observe({ type: 'longtask', buffered: true });
      } catch {
        /* no long-task timing in this engine */
      }
      // The first paint that shows what the user came for: a row of the list.
      const watch = new MutationObserver(() => {
        if (window.nltListShown === undefined && document.querySelector('table[aria-label="Workflows"] tbody tr')) {
          window.nltListShown = performance.now();
          requestAnimationFrame(() => (window.nltListShown = Math.max(window.nltListShown ?? 0, performance.now())));
          watch.disconnect();
        }
      });
      document.addEventListener('DOMContentLoaded', () => watch.observe(document.body, { childList: true, subtree: true }));
    });

    // Main-thread CPU time from the browser's own counters: on a busy machine
    // a long task or a late paint can be mostly waiting for a core, this
    // figure is not.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const cpuSeconds = async () =>
      ((await cdp.send('Performance.getMetrics')).metrics.find((m: { name: string }) => m.name === 'ThreadTime')?.value ?? NaN) as number;

    const fcp: number[] = [];
    const shown: number[] = [];
    const loadCpu: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto('about:blank');
      const cpuBefore = await cpuSeconds();
      await page.goto(app.url + '#/workflows');
      await expect(page.getByRole('link', { name: 'Thirty stages' })).toBeVisible();
      loadCpu.push(((await cpuSeconds()) - cpuBefore) * 1000);
      const t = await page.evaluate(() => ({
        fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
        shown: window.nltListShown ?? NaN,
      }));
      fcp.push(t.fcp);
      shown.push(t.shown);
    }
    console.log(
      `builder first contentful paint: median ${median(fcp).toFixed(0)} ms (runs ${fcp.map((x) => x.toFixed(0)).join(', ')})`,
    );
    console.log(
      `builder first meaningful paint (workflow list rows painted): median ${median(shown).toFixed(0)} ms ` +
        `(runs ${shown.map((x) => x.toFixed(0)).join(', ')}; budget 300 ms)`,
    );

    console.log(`builder main-thread CPU time from navigation to the painted list: median ${median(loadCpu).toFixed(0)} ms`);

    // Open the 30-stage workflow, pick a stage in the middle, type in its prompt.
    await page.evaluate(() => (window.nltLongTasks = []));
    const openBefore = await cpuSeconds();
    const prompt = page.getByRole('textbox', { name: 'Prompt' });
    const openTaskCpu = await taskCpuTimes(page, async () => {
      await page.getByRole('link', { name: 'Thirty stages' }).click();
      await expect(page.getByRole('list', { name: 'Stage order' }).getByRole('button', { name: /^\d+ Stage/ })).toHaveCount(30);
      await page.getByRole('button', { name: /^15 Stage 15/ }).click();
      await expect(prompt).toContainText('Line 1 of stage 15');
      // The CodeMirror editor (not the plain text area shown while it loads).
      await expect(prompt).toHaveAttribute('aria-multiline', 'true');
    });
    const openCpu = ((await cpuSeconds()) - openBefore) * 1000;
    const openTasks = await page.evaluate(() => window.nltLongTasks.slice());
    await page.evaluate(() => (window.nltLongTasks = []));
    const before = await cpuSeconds();
    await prompt.click();
    await page.keyboard.press('ControlOrMeta+End');
    const typeTaskCpu = await taskCpuTimes(page, async () => {
      await page.keyboard.type(' More detail about {{inputs.topic}} and the next steps for the client.', { delay: 15 });
      await expect(page.getByText('Unsaved changes', { exact: true })).toBeVisible();
      await page.waitForTimeout(500);
    });
    const typed = ' More detail about {{inputs.topic}} and the next steps for the client.'.length;
    const perKey = (((await cpuSeconds()) - before) * 1000) / typed;
    const typeTasks = await page.evaluate(() => window.nltLongTasks.slice());
    const describe = (xs: number[]) =>
      xs.length === 0 ? 'none' : `${xs.length} (longest ${Math.max(...xs).toFixed(0)} ms, over 50 ms: ${xs.filter((x) => x > 50).length})`;
    console.log(`builder long tasks while opening the 30-stage workflow: ${describe(openTasks)}; main-thread CPU ${openCpu.toFixed(0)} ms in all`);
    console.log(`builder long tasks while typing ${typed} characters in its prompt editor: ${describe(typeTasks)}`);
    console.log(`builder main-thread CPU time per typed character: ${perKey.toFixed(1)} ms`);
    console.log(`builder main-thread tasks while opening the 30-stage workflow (CPU time): ${describeCpu(openTaskCpu)}`);
    console.log(`builder main-thread tasks while typing in its prompt editor (CPU time): ${describeCpu(typeTaskCpu)}`);
  } finally {
    await app.stop();
  }
});
