// Desktop notifications in Chromium, against the real service, the real
// relay and the stand-in claude program: the browser's permission is
// granted by the test, the Notification constructor is watched, and the
// page's focus is switched off where the test says the user is in another
// program.
import { expect, test, type Page } from '@playwright/test';
import { makeOperatorWorld, startSetUpOperator, stopOperator, type OperatorWorld } from '../support/operator-world';
import { startApp, type RunningApp } from '../support/service';

let world: OperatorWorld;
let app: RunningApp;

test.beforeEach(async ({ context, page }) => {
  world = makeOperatorWorld();
  app = await startSetUpOperator(world);
  await context.grantPermissions(['notifications'], { origin: app.url.replace(/\/$/, '') });
  // Every notification the page makes is recorded; `inBackground` stands
  // for the window having lost the focus to another program.
  await page.addInitScript(() => {
    const w = window as unknown as { shown: { title: string; body: string }[]; shownAt: number[]; inBackground: boolean };
    w.shown = [];
    w.shownAt = [];
    w.inBackground = false;
    const Real = window.Notification;
    class Watched extends Real {
      constructor(title: string, options?: NotificationOptions) {
        w.shown.push({ title, body: options?.body ?? '' });
        w.shownAt.push(Date.now());
        super(title, options);
      }
    }
    window.Notification = Watched as typeof Notification;
    const hasFocus = Document.prototype.hasFocus;
    Document.prototype.hasFocus = function () {
      return !w.inBackground && hasFocus.call(this);
    };
  });
});

test.afterEach(() => stopOperator(app, world));

const api = (path: string, method = 'GET', body?: unknown) =>
  fetch(app.url + 'api/' + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

const shown = (page: Page) => page.evaluate(() => (window as unknown as { shown: { title: string; body: string }[] }).shown);
const setBackground = (page: Page, on: boolean) =>
  page.evaluate((v) => ((window as unknown as { inBackground: boolean }).inBackground = v), on);

async function answerPending(decision: string) {
  let pending: { prompt_id: string }[] = [];
  await expect
    .poll(async () => {
      pending = (await (await api('permissions/pending')).json()) as { prompt_id: string }[];
      return pending.length;
    })
    .toBe(1);
  expect((await api('permissions/respond', 'POST', { prompt_id: pending[0].prompt_id, decision })).status).toBe(204);
}

test('a request, and the end of a run, while the user is elsewhere; none on the very project in focus; each kind can be turned off', async ({
  page,
}) => {
  expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
  for (const [slug, client] of [
    ['acme', 'Acme Ltd'],
    ['globex', 'Globex'],
  ]) {
    expect((await api('projects', 'POST', { slug, client, workflow_ref: 'intake@v1' })).status).toBe(201);
    expect((await api(`projects/${slug}/stage_inputs/stg::01-intake`, 'PUT', { values: { client_name: client } })).status).toBe(204);
  }

  // Settings: the permission is there; every kind is on.
  await page.goto(app.url + '#/settings');
  const card = page.getByRole('region', { name: 'Desktop notifications' });
  await expect(card).toContainText('Notifications are allowed for this page.');
  for (const name of ['When the agent waits for your permission', "When a gate stage's run ends, with the review's verdict", 'When any other run ends or fails'])
    await expect(card.getByRole('checkbox', { name })).toBeChecked();

  // On Globex's page, in focus: Acme's request is told (another project).
  await page.goto(app.url + '#/projects/globex');
  await expect(page.getByRole('heading', { name: 'Globex', level: 1 })).toBeVisible();
  const acmeRun = api('projects/acme/stage/run', 'POST', {}).then((r) => r.text());
  await expect.poll(() => shown(page)).toEqual([{ title: 'Acme Ltd \u00b7 Intake asks to use Bash', body: 'The run is paused until you answer.' }]);
  await answerPending('allow-once');
  await acmeRun;
  // Its end is told too, although this page did not start or follow it (as
  // for a run started in another window).
  const acmeEnd = { title: 'Acme Ltd \u00b7 Intake: the run finished', body: 'Open the stage to read the result and approve it.' };
  await expect.poll(async () => (await shown(page)).length).toBe(2);
  expect((await shown(page))[1]).toEqual(acmeEnd);

  // Globex's own request while its page is in focus: only the dialog.
  await page.getByRole('button', { name: 'Run stage' }).click();
  const dialog = page.getByRole('alertdialog', { name: 'The agent asks to use Bash' });
  await expect(dialog).toBeVisible();
  expect(await shown(page)).toHaveLength(2);
  // The user goes to another program: the end of the run is told, once,
  // although both the page's run stream and the change feed see it.
  await setBackground(page, true);
  await dialog.getByRole('button', { name: 'Allow once' }).click();
  await expect.poll(async () => (await shown(page)).length, { timeout: 30_000 }).toBe(3);
  const globexEnd = { title: 'Globex \u00b7 Intake: the run finished', body: 'Open the stage to read the result and approve it.' };
  expect((await shown(page))[2]).toEqual(globexEnd);

  // Requests turned off in Settings: the next one is not told, the run's end is.
  await setBackground(page, false);
  await page.goto(app.url + '#/settings');
  await card.getByRole('checkbox', { name: 'When the agent waits for your permission' }).uncheck();
  expect(await shown(page)).toEqual([expect.anything(), acmeEnd, globexEnd]);
  await page.reload();
  await expect(card.getByRole('checkbox', { name: 'When the agent waits for your permission' })).not.toBeChecked();
  await expect(page.locator('html[data-changes="connected"]')).toBeAttached();
  const again = api('projects/acme/stage/run', 'POST', { feedback: 'Again.' }).then((r) => r.text());
  await answerPending('deny');
  await again;
  await expect.poll(() => shown(page)).toEqual([{ title: 'Acme Ltd \u00b7 Intake: the run finished', body: expect.any(String) }]);
});

test("runs of another operator on the same vault: its request, its end and a gate's verdict are told within a second", async ({
  page,
}) => {
  expect((await api('workflows/intake/publish', 'POST')).status).toBe(200);
  expect((await api('projects', 'POST', { slug: 'acme', client: 'Acme Ltd', workflow_ref: 'intake@v1' })).status).toBe(201);
  expect((await api('projects/acme/stage_inputs/stg::01-intake', 'PUT', { values: { client_name: 'Acme Ltd' } })).status).toBe(204);
  await page.goto(app.url + '#/settings');
  await expect(page.locator('html[data-changes="connected"]')).toBeAttached();

  // A second operator on the same vault and settings, which this page never talks to.
  const other = await startApp('operator', { folders: world });
  try {
    const otherApi = (path: string, method = 'GET', body?: unknown) =>
      fetch(other.url + 'api/' + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    const run = otherApi('projects/acme/stage/run', 'POST', {}).then((r) => r.text());
    let pending: { prompt_id: string }[] = [];
    await expect
      .poll(async () => {
        pending = (await (await otherApi('permissions/pending')).json()) as { prompt_id: string }[];
        return pending.length;
      })
      .toBe(1);
    const asked = Date.now();
    // This operator has no such request: it cannot be answered here.
    expect(await (await api('permissions/pending')).json()).toEqual([]);
    await expect
      .poll(() => shown(page))
      .toEqual([{ title: 'Acme Ltd \u00b7 Intake asks to use Bash', body: 'The run is paused until you answer in the window that started it.' }]);
    const toldAfter = (await page.evaluate(() => (window as unknown as { shownAt: number[] }).shownAt))[0] - asked;
    console.log(`request of the other operator told ${toldAfter} ms after it was seen pending there`);
    expect(toldAfter).toBeLessThan(1000);

    expect((await otherApi('permissions/respond', 'POST', { prompt_id: pending[0].prompt_id, decision: 'allow-once' })).status).toBe(204);
    await run;
    await expect.poll(async () => (await shown(page)).length).toBe(2);
    expect((await shown(page))[1]).toEqual({ title: 'Acme Ltd \u00b7 Intake: the run finished', body: 'Open the stage to read the result and approve it.' });

    // The gate's run, with its verdict.
    expect((await otherApi('projects/acme/approve', 'POST', { summary: 'Intake done.' })).status).toBe(200);
    world.script([{ reply: 'The review is written.' }, { write_output: '# QA review\n\nAll there.\n\nVerdict: READY TO HAND OFF\n' }]);
    await otherApi('projects/acme/stage/run', 'POST', {}).then((r) => r.text());
    await expect.poll(async () => (await shown(page)).length).toBe(3);
    expect((await shown(page))[2]).toEqual({ title: 'Acme Ltd \u00b7 Review: the run finished', body: 'Gate stage: the review says ready.' });
  } finally {
    await other.stop();
  }
});
