import { describe, expect, it, vi } from 'vitest';
import type { ProjectSummary, SummaryAnswer } from '../api/projects';
import { createProjectListStore } from './store';

const item = (slug: string, over: Partial<ProjectSummary> = {}): ProjectSummary => ({
  slug,
  client: slug.toUpperCase(),
  phase: 'stg::01-intake',
  phase_entered: '2026-01-02',
  last_event: null,
  workflow_ref: 'intake@v1',
  stage_name: 'Intake',
  stage_number: 1,
  stage_count: 3,
  ...over,
});

describe('the project list store', () => {
  it('reads the list once, then only asks whether the list it holds is current', async () => {
    const load = vi
      .fn<(etag: string | null) => Promise<SummaryAnswer>>()
      .mockResolvedValueOnce({ changed: true, projects: [item('acme')], etag: 'W/"1"' })
      .mockResolvedValueOnce({ changed: false })
      .mockResolvedValueOnce({ changed: true, projects: [item('acme'), item('beta')], etag: 'W/"2"' })
      .mockResolvedValueOnce({ changed: false });
    const store = createProjectListStore(load);
    await store.refresh();
    const held = store.rows.value;
    expect(held?.map((r) => r.project.slug)).toEqual(['acme']);

    await store.refresh();
    expect(store.rows.value).toBe(held); // not rebuilt: the table keeps its rows
    await store.refresh();
    expect(store.rows.value?.map((r) => r.project.slug)).toEqual(['acme', 'beta']);
    await store.refresh();
    expect(load.mock.calls.map((c) => c[0])).toEqual([null, 'W/"1"', 'W/"1"', 'W/"2"']);
  });

  it('shares one reading between callers at the same time', async () => {
    let answer: (a: SummaryAnswer) => void = () => {};
    const load = vi.fn(() => new Promise<SummaryAnswer>((resolve) => (answer = resolve)));
    const store = createProjectListStore(load);
    const first = store.refresh();
    const second = store.refresh();
    answer({ changed: true, projects: [item('acme')], etag: null });
    await Promise.all([first, second]);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('keeps the rows it holds when a later reading fails, and says so until one succeeds', async () => {
    const load = vi
      .fn<(etag: string | null) => Promise<SummaryAnswer>>()
      .mockResolvedValueOnce({ changed: true, projects: [item('acme')], etag: 'W/"1"' })
      .mockRejectedValueOnce(new Error('down'))
      .mockResolvedValueOnce({ changed: false });
    const store = createProjectListStore(load);
    await store.refresh();
    await store.refresh();
    expect(store.rows.value).toHaveLength(1);
    expect((store.error.value as Error).message).toBe('down');
    await store.refresh();
    expect(store.error.value).toBeNull();
  });

  it('filters and sorts what it shows, and a second click on a column turns its order round', async () => {
    const store = createProjectListStore(async () => ({
      changed: true,
      projects: [item('beta'), item('acme', { phase: 'closed', stage_name: null, stage_number: null })],
      etag: null,
    }));
    await store.refresh();
    store.sortBy('client');
    expect(store.sort.value).toEqual({ key: 'client', descending: false });
    expect(store.shown.value.map((r) => r.project.slug)).toEqual(['acme', 'beta']);
    store.sortBy('client');
    expect(store.shown.value.map((r) => r.project.slug)).toEqual(['beta', 'acme']);
    store.setFilters({ status: 'closed' });
    expect(store.shown.value.map((r) => r.project.slug)).toEqual(['acme']);
  });
});
