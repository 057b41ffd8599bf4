// The home screen on the 1,000-project vault (v1000 of
// ../shared/bench/gen_vault.py): how soon the first project rows are painted
// after navigation (target 0.5 s), how large the list's answers are in each
// form, and what coming back to the list costs (a 304 while nothing changed).
// Figures are printed with the load average beside them; only a broken page
// fails here, never a slow one.
import { expect, test } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { makeRoot, sourceDir, startApp } from '../support/service';

declare global {
  interface Window {
    opRowShown?: number;
  }
}

const RUNS = 7;
const genVault = process.env.NALTO_GEN_VAULT ?? resolve(sourceDir, '..', 'shared', 'bench', 'gen_vault.py');
const distEnv = process.env.NALTO_OPERATOR_DIST ? { WORKFLOW_OPERATOR_FRONTEND_DIST: process.env.NALTO_OPERATOR_DIST } : undefined;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(', ');
const load = () => `load average ${loadavg()[0].toFixed(2)}`;

test('operator v1000: first project rows after navigation, and coming back to the list', async ({ page }) => {
  test.skip(!existsSync(genVault), `no vault generator at ${genVault} (set NALTO_GEN_VAULT)`);
  test.setTimeout(600_000);
  const folders = makeRoot('nalto-operator-list-');
  rmSync(folders.vault, { recursive: true, force: true });
  execFileSync('/usr/bin/python3', [genVault, folders.vault, '--projects', '1000', '--workflows', '100', '--stages', '8', '--seed', '1']);
  const configDir = join(folders.home, '.config', 'workflow-operator');
  mkdirSync(configDir, { recursive: true });
  // The setup holds the app until the knowledge repository is found.
  const knowledgeRepo = join(folders.home, 'code', 'quillstone');
  mkdirSync(join(knowledgeRepo, 'claude-ai'), { recursive: true });
  writeFileSync(join(knowledgeRepo, 'claude-ai', 'prompts.md'), '# Prompts\n');
  mkdirSync(join(knowledgeRepo, 'skills', 'export-docx'), { recursive: true });
  writeFileSync(join(knowledgeRepo, 'skills', 'export-docx', 'SKILL.md'), '---\nname: export-docx\n---\n');
  writeFileSync(
    join(configDir, 'config.json'),
    JSON.stringify({ claude_binary: '/bin/true', vault_root: folders.vault, display_name: 'Bench', knowledge_repo: knowledgeRepo }),
  );
  const app = await startApp('operator', { folders, env: distEnv });
  try {
    const size = async (path: string, gzip: boolean) =>
      Number(
        (await fetch(app.url + path, { method: 'HEAD', headers: { 'Accept-Encoding': gzip ? 'gzip' : 'identity' } })).headers.get(
          'content-length',
        ),
      );
    console.log(
      `operator v1000 list answers: full ${await size('api/projects', false)} bytes (gzipped ${await size('api/projects', true)}); ` +
        `summary ${await size('api/projects?view=summary', false)} bytes (gzipped ${await size('api/projects?view=summary', true)})`,
    );
    const projects = (await (await fetch(app.url + 'api/projects?view=summary')).json()) as { client: string; phase: string }[];
    // Of the 1,000 folders, one is tagged "#ai-translator-project", which is no project tag: it is not listed.
    expect(projects.length).toBe(999);
    const first = projects.find((p) => p.phase !== 'closed')!;

    // The moment a project row is first in the page, from the navigation's start.
    await page.addInitScript(() => {
      const watch = new MutationObserver(() => {
        if (window.opRowShown === undefined && document.querySelector('table.projects tbody tr')) {
          window.opRowShown = performance.now();
          requestAnimationFrame(() => (window.opRowShown = Math.max(window.opRowShown ?? 0, performance.now())));
          watch.disconnect();
        }
      });
      document.addEventListener('DOMContentLoaded', () => watch.observe(document.body, { childList: true, subtree: true }));
    });
    const shown: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto('about:blank');
      await page.goto(app.url);
      await expect(page.getByRole('link', { name: first.client, exact: true }).first()).toBeVisible({ timeout: 90_000 });
      shown.push(await page.evaluate(() => window.opRowShown ?? NaN));
    }
    console.log(
      `operator v1000 first rows painted after navigation: median ${median(shown).toFixed(0)} ms ` +
        `(runs ${runs(shown)}; target 500 ms; ${load()})`,
    );

    // Into a project and back: the rows come from the page's store, and the list is only checked.
    const statuses: number[] = [];
    page.on('response', (r) => {
      if (r.url().includes('/api/projects?view=summary')) statuses.push(r.status());
    });
    const back: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.getByRole('link', { name: first.client, exact: true }).first().click();
      await expect(page.getByRole('heading', { name: first.client, level: 1 })).toBeVisible({ timeout: 90_000 });
      const started = await page.evaluate(() => performance.now());
      await page.goBack();
      await expect(page.getByRole('link', { name: first.client, exact: true }).first()).toBeVisible({ timeout: 90_000 });
      back.push((await page.evaluate(() => performance.now())) - started);
    }
    await expect.poll(() => statuses.length).toBe(RUNS);
    console.log(
      `operator v1000 back to the list, rows in view: median ${median(back).toFixed(0)} ms (runs ${runs(back)}; ` +
        `list answers ${statuses.join(', ')}; ${load()})`,
    );
    expect(statuses.every((s) => s === 304)).toBe(true);
  } finally {
    await app.stop();
    rmSync(folders.root, { recursive: true, force: true });
  }
});
