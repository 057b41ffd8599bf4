import { errorFromAnswer } from '@nalto/ui';
import { describe, expect, it } from 'vitest';
import { ingestConflict, stageFileStem, workflowIdFor } from './api';

describe('stageFileStem', () => {
  // The service's file-name rule, with its documented examples.
  it.each([
    ['Intake & triage', 1, '01-intake-triage'],
    ['   ', 2, '02-untitled'],
    ['Résumé review', 3, '03-r-sum-review'],
    ['Cover_Letter Final', 6, '06-cover_letter-final'],
    ['--__Notes__--', 4, '04-notes'],
    ['!!!', 5, '05-untitled'],
    ['Review', 100, '100-review'],
  ])('%j at %i gives %s', (name, position, stem) => {
    expect(stageFileStem(name, position)).toBe(stem);
  });
});

describe('workflowIdFor', () => {
  it.each([
    ['Client Onboarding', 'client-onboarding'],
    ['  Q&A — Review (v2) ', 'q-a-review-v2'],
    ['2024 audit', 'workflow-2024-audit'],
    ['Cover_Letter', 'cover-letter'],
    ['———', ''],
  ])('%j gives %j', (name, id) => {
    const got = workflowIdFor(name);
    expect(got).toBe(id);
    if (got) expect(got).toMatch(/^[a-z][a-z0-9-]*$/);
  });
});

describe('ingestConflict', () => {
  it('reads the existing workflow from an ingest 409', () => {
    const e = errorFromAnswer(409, { detail: { message: 'Workflow already exists: /v/workflows/acme', workflow_id: 'acme' } });
    expect(ingestConflict(e)).toEqual({ message: 'Workflow already exists: /v/workflows/acme', workflowId: 'acme' });
  });
  it.each([
    [409, { detail: 'Workflow already exists' }],
    [409, { detail: { message: 'acme@v1 is pinned', pinned_projects: ['p'] } }],
    [400, { detail: { message: 'm', workflow_id: 'acme' } }],
  ])('is null for %i %j', (status, body) => {
    expect(ingestConflict(errorFromAnswer(status, body))).toBeNull();
  });
});
