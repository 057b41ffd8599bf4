// Starts the real workflow-builder / workflow-operator in browser mode on
// temporary folders, as a user would, and stops it after the test.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const binDir = process.env.NALTO_BIN_DIR ?? join(sourceDir, 'build', 'bin');
export const toolsDir = join(sourceDir, 'tests', 'tools');

export type AppName = 'builder' | 'operator';

export interface RunningApp {
  url: string;
  port: number;
  /** A temporary folder of the test's own: home/, vault/ and anything else it makes. */
  root: string;
  home: string;
  vault: string;
  log(): string;
  stop(): Promise<void>;
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });
}

export function makeRoot(prefix = 'nalto-web-'): { root: string; home: string; vault: string } {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, 'home');
  const vault = join(root, 'vault');
  mkdirSync(home, { recursive: true });
  mkdirSync(vault, { recursive: true });
  return { root, home, vault };
}

async function waitForHealth(url: string, child: ChildProcess, log: () => string, timeoutMs = 10_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the service exited with ${child.exitCode}:\n${log()}`);
    try {
      // Any answer means the service listens (the operator has no health route).
      const r = await fetch(url + 'api/health');
      if (r.status < 500) return;
    } catch {
      /* not yet listening */
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the service did not answer within ${timeoutMs} ms:\n${log()}`);
}

export interface StartOptions {
  /** Folders to use instead of fresh ones (a restarted service keeps its home and vault). */
  folders?: { root: string; home: string; vault: string };
  env?: Record<string, string | undefined>;
}

export async function startApp(app: AppName, opts: StartOptions = {}): Promise<RunningApp> {
  const folders = opts.folders ?? makeRoot();
  const port = await freePort();
  const exe = join(binDir, app === 'builder' ? 'workflow-builder' : 'workflow-operator');
  const env: Record<string, string | undefined> = {
    ...process.env,
    HOME: folders.home,
    XDG_CONFIG_HOME: undefined,
    WORKFLOW_BUILDER_SHARED_FOLDER: undefined,
    WORKFLOW_BUILDER_FRONTEND_URL: undefined,
    WORKFLOW_OPERATOR_FRONTEND_URL: undefined,
    WORKFLOW_OPERATOR_API_URL: undefined,
    WORKFLOW_OPERATOR_KNOWLEDGE_REPO: undefined,
    WORKFLOW_BUILDER_FRONTEND_DIST: join(sourceDir, 'apps/builder/frontend/dist'),
    WORKFLOW_OPERATOR_FRONTEND_DIST: join(sourceDir, 'apps/operator/frontend/dist'),
    [app === 'builder' ? 'WORKFLOW_BUILDER_API_PORT' : 'WORKFLOW_OPERATOR_API_PORT']: String(port),
    ...opts.env,
  };
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  let output = '';
  const child = spawn(exe, ['--browser'], { env: env as NodeJS.ProcessEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout!.on('data', (d) => (output += d));
  child.stderr!.on('data', (d) => (output += d));
  const url = `http://127.0.0.1:${port}/`;
  const log = () => output;
  await waitForHealth(url, child, log);
  return {
    url,
    port,
    ...folders,
    log,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      if (!opts.folders && !process.env.NALTO_KEEP_TEST_FOLDERS) rmSync(folders.root, { recursive: true, force: true });
    },
  };
}
