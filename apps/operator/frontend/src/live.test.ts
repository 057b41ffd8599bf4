import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyChange, projectRevision, workflowsRevision } from './live';
import type { ChangeEvent } from '@nalto/ui';

const change = (scope: 'vault' | 'project' | 'workflow', id: string, part: string) =>
  ({ type: 'change', seq: 1, scope, id, part }) as ChangeEvent;

describe('the screens’ revisions', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', vi.fn(async () => new Response('[]', { status: 200, headers: { 'Content-Type': 'application/json' } })));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('move for the parts a screen shows, once per burst, and all of them on a resync', () => {
    const comments = () => projectRevision('acme', ['comments']);
    const notes = () => projectRevision('acme', ['notes']);
    const other = () => projectRevision('beta', ['comments']);
    const before = { comments: comments(), notes: notes(), other: other(), workflows: workflowsRevision() };

    for (let i = 0; i < 50; i++) applyChange(change('project', 'acme', 'comments'));
    expect(comments()).toBe(before.comments); // not before the burst is gathered
    vi.advanceTimersByTime(50);
    expect(comments()).toBe(before.comments + 50);
    expect(notes()).toBe(before.notes);
    expect(other()).toBe(before.other);

    applyChange(change('project', 'acme', 'any'));
    applyChange(change('workflow', 'intake', 'stages'));
    vi.advanceTimersByTime(50);
    expect(notes()).toBe(before.notes + 1);
    expect(workflowsRevision()).toBe(before.workflows + 1);

    applyChange({ type: 'resync', seq: 9, reason: 'overflow' });
    vi.advanceTimersByTime(50);
    expect(other()).toBe(before.other + 1);
    expect(workflowsRevision()).toBe(before.workflows + 2);
  });
});
