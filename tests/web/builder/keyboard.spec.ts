// The builder's stage list from the keyboard: J and K step through the
// stages, never while the user types in a field, and are listed in the
// palette and the help sheet.
import { expect, test } from '../support/guarded';
import { type RunningApp, startApp } from '../support/service';
import { shot } from '../support/shots';
import { writeBuilderConfig, writeWorkflow } from './fixtures';

let app: RunningApp;
test.afterEach(async () => {
  await app?.stop();
});

test('J and K select the next and the previous stage, not while typing', async ({ page }, info) => {
  app = await startApp('builder');
  writeBuilderConfig(app.home, app.vault);
  writeWorkflow(app.vault, 'legal', 'Legal review', 3);
  await page.goto(app.url + '#/workflows/legal');
  const selected = page.getByRole('list', { name: 'Stage order' }).locator('[aria-current="true"]');
  await expect(selected).toContainText('Stage 1');

  for (const [key, stage] of [
    ['j', 'Stage 2'],
    ['j', 'Stage 3'],
    ['j', 'Stage 3'], // the last: nothing further
    ['k', 'Stage 2'],
  ] as const) {
    await page.locator('body').press(key);
    await expect(selected, `after ${key}`).toContainText(stage);
  }

  // In a field the keys are letters.
  const name = page.getByRole('textbox', { name: 'Stage name' });
  await name.click();
  await page.keyboard.press('End');
  await page.keyboard.type(' jk');
  await expect(name).toHaveValue('Stage 2 jk');
  await expect(selected).toContainText('Stage 2 jk');

  // The palette and the help sheet list them with their keys.
  await page.locator('body').press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  await palette.getByRole('combobox', { name: 'Command or search' }).pressSequentially('stage');
  await expect(palette.getByRole('option', { name: /Select the next stage/ }).getByLabel('Shortcut J')).toBeVisible();
  await expect(palette.getByRole('option', { name: /Select the previous stage/ }).getByLabel('Shortcut K')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(palette).toBeHidden();
  // Out of the field (the palette gave the focus back to it), ? lists them.
  await selected.focus();
  await page.keyboard.press('?');
  const help = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await expect(help.getByRole('region', { name: 'Stage' })).toContainText('Select the next stage');
  await expect(help.getByRole('region', { name: 'Stage' })).toContainText('Select the previous stage');
  await shot(page, info, 'builder-keyboard-help');
});
