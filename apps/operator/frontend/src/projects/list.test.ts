import { describe, expect, it } from 'vitest';
import type { ProjectListItem, Stage } from '../api/projects';
import { filterRows, slugProblem, splitRef, suggestSlug, toRow } from './list';

const stage = (id: string, name: string): Stage => ({
  id,
  name,
  goal: '',
  operator_inputs: [],
  artifact_inputs: [],
  artifact_outputs: [],
  gate: false,
});

const project = (over: Partial<ProjectListItem>): ProjectListItem => ({
  slug: 'acme',
  client: 'Acme',
  phase: 'stg::02-review',
  phase_entered: '2026-01-02',
  open_gaps: 0,
  open_cycles: 0,
  last_event: null,
  spec_link: null,
  bit_us_tags: [],
  workflow_ref: 'intake@v2',
  stage_inputs: {},
  stages: [stage('stg::01-intake', 'Intake'), stage('stg::02-review', 'Review'), stage('stg::03-draft', 'Draft')],
  ...over,
});

describe('project rows', () => {
  it('gives the stage name, its position, and the workflow and version', () => {
    const r = toRow(project({}));
    expect([r.stageName, r.position, r.workflowId, r.version, r.closed]).toEqual(['Review', '2 of 3', 'intake', 'v2', false]);
  });

  it('keeps a project whose workflow cannot be loaded, without a stage', () => {
    const r = toRow(project({ stages: null, workflow_ref: 'playbook:old' }));
    expect([r.stageName, r.position, r.workflowId, r.version]).toEqual([null, null, 'playbook:old', null]);
  });

  it('marks closed projects', () => {
    expect(toRow(project({ phase: 'closed' })).closed).toBe(true);
  });

  it('filters on every word, in any of client, slug, stage and workflow, ignoring case', () => {
    const rows = [
      toRow(project({ slug: 'acme', client: 'Acme Ltd' })),
      toRow(project({ slug: 'globex', client: 'Globex', phase: 'stg::03-draft' })),
      toRow(project({ slug: 'initech', client: 'Initech', workflow_ref: 'audit@v1' })),
    ];
    const slugs = (f: string) => filterRows(rows, f).map((r) => r.project.slug);
    expect(slugs('')).toEqual(['acme', 'globex', 'initech']);
    expect(slugs('ACME')).toEqual(['acme']);
    expect(slugs('draft')).toEqual(['globex']);
    expect(slugs('audit review')).toEqual(['initech']);
    expect(slugs('acme draft')).toEqual([]);
  });

  it.each([
    ['intake@v3', 'intake', 'v3'],
    ['intake@draft', 'intake', 'draft'],
    [null, null, null],
  ])('splits the reference %j', (ref, id, version) => {
    expect(splitRef(ref)).toEqual({ workflowId: id, version });
  });
});

describe('new project folder name', () => {
  it.each([
    ['Acme Ltd', 'acme-ltd'],
    ['  Café Müller & Söhne ', 'cafe-muller-sohne'],
    ['***', ''],
  ])('suggests %j -> %j', (client, slug) => {
    expect(suggestSlug(client)).toBe(slug);
    if (slug) expect(slugProblem(slug)).toBeNull();
  });

  it.each([
    ['', 'Enter a short name for the project folder.'],
    ['a b', 'Use only letters, digits, dots, hyphens and underscores (no spaces).'],
    ['a/b', 'Use only letters, digits, dots, hyphens and underscores (no spaces).'],
    ['.hidden', 'The name cannot begin with a dot.'],
    ['x'.repeat(121), 'Use at most 120 characters.'],
    ['Acme_2026.v1-b', null],
  ])('checks %j', (slug, problem) => {
    expect(slugProblem(slug)).toBe(problem);
  });
});
