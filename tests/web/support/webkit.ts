// Drives WebKitGTK, the engine the native window renders with: Debian's
// WebKitWebDriver starts the MiniBrowser of libwebkit2gtk-4.1 in automation
// mode, and selenium-webdriver talks to the driver. Needs an X display: when
// DISPLAY is unset a private Xvfb is started and stopped with the session.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { Builder, Capabilities, type WebDriver } from 'selenium-webdriver';
import { freePort } from './service';

export interface WebKitSession {
  driver: WebDriver;
  quit(): Promise<void>;
}

const MINIBROWSER_CANDIDATES = [
  '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
  '/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
];

/** The MiniBrowser of the installed WebKitGTK 4.1 package, or null. */
export function findMiniBrowser(): string | null {
  const fromEnv = process.env.NALTO_MINIBROWSER;
  if (fromEnv && existsSync(fromEnv)) return fromEnv;
  for (const c of MINIBROWSER_CANDIDATES) if (existsSync(c)) return c;
  const listed = spawnSync('dpkg', ['-L', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' });
  const line = (listed.stdout ?? '').split('\n').find((l) => l.endsWith('/MiniBrowser'));
  return line && existsSync(line) ? line : null;
}

export function webKitAvailable(): boolean {
  return existsSync('/usr/bin/WebKitWebDriver') && findMiniBrowser() !== null;
}

function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

async function startXvfb(): Promise<{ display: string; child: ChildProcess }> {
  // -displayfd lets the server pick a free display number and tell us.
  const child = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1480x940x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const display = await new Promise<string>((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('Xvfb did not report a display within 10 s')), 10_000);
    child.stdout!.on('data', (d) => {
      out += d;
      const m = /^(\d+)\s*$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(':' + m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`Xvfb exited with ${code}`));
    });
  });
  return { display, child };
}

async function waitForDriver(url: string, driver: ChildProcess, timeoutMs = 15_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driver.exitCode}`);
    try {
      const r = await fetch(url + '/status');
      if (r.ok) return;
    } catch {
      /* not listening yet */
    }
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not answer within ${timeoutMs} ms`);
}

function stop(child: ChildProcess | null): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      done();
    }, 3000);
    child.once('exit', () => {
      clearTimeout(timer);
      done();
    });
    child.kill('SIGTERM');
  });
}

/** Opens `url` in WebKitGTK under automation; quit() ends the browser, the driver and any Xvfb started here. */
export async function startWebKit(url: string): Promise<WebKitSession> {
  const miniBrowser = findMiniBrowser();
  if (!miniBrowser) throw new Error('MiniBrowser of libwebkit2gtk-4.1-0 not found');
  let xvfb: ChildProcess | null = null;
  const env: NodeJS.ProcessEnv = { ...process.env };
  if (!env.DISPLAY) {
    const x = await startXvfb();
    xvfb = x.child;
    env.DISPLAY = x.display;
  }
  // No accessibility bus in a test run. (Compositing stays on: without it
  // the driver's screenshots never return.)
  env.NO_AT_BRIDGE = '1';
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverLog = '';
  driverProcess.stderr!.on('data', (d) => (driverLog += d));
  try {
    const serverUrl = `http://127.0.0.1:${port}`;
    await waitForDriver(serverUrl, driverProcess);
    const caps = new Capabilities();
    caps.setBrowserName('MiniBrowser');
    caps.set('webkitgtk:browserOptions', { binary: miniBrowser, args: ['--automation'] });
    const driver = await new Builder().usingServer(serverUrl).withCapabilities(caps).build();
    await driver.get(url);
    return {
      driver,
      async quit() {
        try {
          await driver.quit();
        } catch {
          /* the browser is already gone */
        }
        await stop(driverProcess);
        await stop(xvfb);
      },
    };
  } catch (e) {
    await stop(driverProcess);
    await stop(xvfb);
    throw new Error(`${(e as Error).message}\n${driverLog}`);
  }
}
