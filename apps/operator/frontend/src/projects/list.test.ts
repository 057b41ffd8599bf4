import { describe, expect, it } from 'vitest';
import type { ProjectSummary } from '../api/projects';
import {
  applyFilters,
  choices,
  filterRows,
  kDefaultSort,
  kNoFilters,
  slugProblem,
  sortRows,
  splitRef,
  suggestSlug,
  toRow,
  type ListFilters,
  type SortKey,
} from './list';

const kStages = ['Intake', 'Review', 'Draft'];

/** A summary item on the three-stage `intake` workflow; `phase` picks the stage ("stg::02-review" is Review). */
const project = (over: Partial<ProjectSummary>): ProjectSummary => {
  const phase = over.phase ?? 'stg::02-review';
  const number = phase === 'closed' ? null : Number(phase.slice(5, 7)) || null;
  return {
    slug: 'acme',
    client: 'Acme',
    phase,
    phase_entered: '2026-01-02',
    last_event: null,
    workflow_ref: 'intake@v2',
    stage_name: number ? kStages[number - 1] : null,
    stage_number: number,
    stage_count: 3,
    ...over,
  };
};

describe('project rows', () => {
  it('gives the stage name, its position, and the workflow and version', () => {
    const r = toRow(project({}));
    expect([r.stageName, r.position, r.workflowId, r.version, r.closed]).toEqual(['Review', '2 of 3', 'intake', 'v2', false]);
  });

  it('keeps a project whose workflow cannot be loaded, without a stage', () => {
    const r = toRow(project({ stage_count: null, stage_name: null, stage_number: null, workflow_ref: 'playbook:old' }));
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

describe('list filters and sort', () => {
  const rows = [
    toRow(project({ slug: 'acme', client: 'Acme Ltd', phase_entered: '2026-03-01', last_event: 'Approved intake' })),
    toRow(project({ slug: 'globex', client: 'globex', phase: 'stg::03-draft', phase_entered: '2026-02-01', workflow_ref: 'audit@v1' })),
    toRow(project({ slug: 'initech', client: 'Initech', phase: 'closed', phase_entered: '2026-02-01' })),
    toRow(project({ slug: 'umbrella', client: 'Umbrella', stage_count: null, stage_name: null, stage_number: null, phase_entered: '2026-01-05' })),
    toRow(project({ slug: 'hooli', client: 'Hooli', phase: 'stg::09-gone', stage_name: null, stage_number: null, phase_entered: '2026-01-01', workflow_ref: 'audit@v1' })),
  ];
  const slugs = (xs: { project: ProjectSummary }[]) => xs.map((r) => r.project.slug);

  it.each<[string, Partial<ListFilters>, string[]]>([
    ['nothing', {}, ['acme', 'globex', 'initech', 'umbrella', 'hooli']],
    ['open projects', { status: 'open' }, ['acme', 'globex', 'umbrella', 'hooli']],
    ['closed projects', { status: 'closed' }, ['initech']],
    ['projects that need attention', { status: 'attention' }, ['umbrella', 'hooli']],
    ['a current stage', { stage: 'Draft' }, ['globex']],
    ['a workflow', { workflow: 'audit' }, ['globex', 'hooli']],
    ['a workflow and a status', { workflow: 'audit', status: 'attention' }, ['hooli']],
    ['text and a workflow', { text: 'GLOB', workflow: 'intake' }, []],
  ])('filters on %s', (_, f, expected) => {
    expect(slugs(applyFilters(rows, { ...kNoFilters, ...f }))).toEqual(expected);
  });

  it.each<[SortKey, boolean, string[]]>([
    ['since', true, ['acme', 'globex', 'initech', 'umbrella', 'hooli']],
    ['since', false, ['hooli', 'umbrella', 'globex', 'initech', 'acme']],
    ['client', false, ['acme', 'globex', 'hooli', 'initech', 'umbrella']],
    ['client', true, ['umbrella', 'initech', 'hooli', 'globex', 'acme']],
    // Projects without a stage go last either way.
    ['stage', false, ['globex', 'acme', 'initech', 'umbrella', 'hooli']],
    ['stage', true, ['acme', 'globex', 'initech', 'umbrella', 'hooli']],
    ['workflow', false, ['globex', 'hooli', 'acme', 'initech', 'umbrella']],
    ['last_event', false, ['acme', 'globex', 'initech', 'umbrella', 'hooli']],
  ])('sorts on %s (descending: %s)', (key, descending, expected) => {
    expect(slugs(sortRows(rows, { key, descending }))).toEqual(expected);
  });

  it('keeps the service order for the default sort, and never reorders its input', () => {
    const before = slugs(rows);
    expect(slugs(sortRows(rows, kDefaultSort))).toEqual(before);
    sortRows(rows, { key: 'client', descending: true });
    expect(slugs(rows)).toEqual(before);
  });

  it('offers each stage and workflow once, in order', () => {
    expect(choices(rows, (r) => r.stageName)).toEqual(['Draft', 'Review']);
    expect(choices(rows, (r) => r.workflowId)).toEqual(['audit', 'intake']);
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
