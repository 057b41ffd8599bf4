import { describe, expect, it } from 'vitest';
import { overlayMismatch, parseOverlay, versionPin } from './overlay';

describe('parseOverlay', () => {
  it('reads the binding and each stage patch as written', async () => {
    const text = [
      '---',
      'override_version: v1',
      'description: kept',
      'stages:',
      '  stg::02-draft-spec:',
      '    gate: true',
      '    prompt: |-',
      '      Draft it.',
      '      In house style.',
      '  stg::03-bad: just text',
      '---',
      '',
    ].join('\n');
    expect(await parseOverlay(text)).toEqual({
      overrideVersion: 'v1',
      stages: { 'stg::02-draft-spec': { gate: true, prompt: 'Draft it.\nIn house style.' } },
    });
  });

  it.each([
    ['no front matter', 'just a body'],
    ['an unclosed block', '---\noverride_version: v1\n'],
    ['a version that is a number', '---\noverride_version: 1\nstages: []\n---\n'],
  ])('%s gives no binding and no patches', async (_name, text) => {
    expect(await parseOverlay(text)).toEqual({ overrideVersion: null, stages: {} });
  });
});

describe('versionPin', () => {
  it.each([
    ['intake@v2', { workflowId: 'intake', version: 'v2' }],
    ['intake@draft', null],
    ['playbook:intake', null],
    [null, null],
  ])('%s', (ref, expected) => {
    expect(versionPin(ref)).toEqual(expected);
  });
});

describe('overlayMismatch', () => {
  it.each([
    [
      "Could not load workflow for project 'acme': /v/projects/acme/workflow.overrides.md: override_version='v1' != pinned_version='v2'",
      { found: 'v1', pinned: 'v2' },
    ],
    ["Could not load workflow for project 'acme': /v/x.md: override_version=None != pinned_version='v3'", { found: 'None', pinned: 'v3' }],
    ["Could not load workflow for project 'acme': No workflow at 'intake'", null],
    ["Project 'acme' not found", null],
  ])('%s', (message, expected) => {
    expect(overlayMismatch(message)).toEqual(expected);
  });
});
