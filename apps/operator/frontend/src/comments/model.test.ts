import { describe, expect, it } from 'vitest';
import type { Reply, Thread } from '../api/comments';
import { countByStatus, filterThreads, openCountByFile, withoutThread, withReply, withThread } from './model';

function thread(id: string, over: Partial<Thread> = {}): Thread {
  return {
    id,
    status: 'open',
    stage: null,
    file: null,
    author: 'Dana',
    created: '2026-05-18T14:32:05Z',
    body: `Body of ${id}`,
    resolved_at: null,
    resolved_by: null,
    replies: [],
    ...over,
  };
}

const reply = (id: string, parent: string, body = 'Agreed'): Reply => ({
  id,
  parent,
  author: 'Lee',
  created: '2026-05-18T14:35:12Z',
  body,
});

describe('thread model through a conversation', () => {
  it('reply, resolve, reopen and delete keep the other threads as they are', () => {
    let list = [thread('c-1', { file: 'draft.md' }), thread('c-2')];
    list = withReply(list, reply('r-1', 'c-1'));
    expect(list[0].replies.map((r) => r.id)).toEqual(['r-1']);
    expect(list[1].replies).toEqual([]);

    // The service answers the whole thread after a status change; its replies come with it.
    const resolved = { ...list[0], status: 'resolved' as const, resolved_at: '2026-05-18T15:00:00Z', resolved_by: 'Lee' };
    list = withThread(list, resolved);
    expect(list.map((t) => [t.id, t.status])).toEqual([
      ['c-1', 'resolved'],
      ['c-2', 'open'],
    ]);
    expect(countByStatus(list)).toEqual({ open: 1, resolved: 1 });

    list = withThread(list, { ...resolved, status: 'open', resolved_at: null, resolved_by: null });
    expect(list[0]).toMatchObject({ status: 'open', resolved_by: null, replies: [{ id: 'r-1' }] });

    list = withoutThread(list, 'c-1');
    expect(list.map((t) => t.id)).toEqual(['c-2']);
  });

  it('a new thread goes to the end; a reply delivered twice is kept once; an unknown parent changes nothing', () => {
    let list = withThread([thread('c-1')], thread('c-9'));
    expect(list.map((t) => t.id)).toEqual(['c-1', 'c-9']);
    list = withReply(withReply(list, reply('r-1', 'c-9')), reply('r-1', 'c-9'));
    expect(list[1].replies).toHaveLength(1);
    expect(withReply(list, reply('r-2', 'c-404'))).toEqual(list);
  });
});

describe('filterThreads', () => {
  const list = [
    thread('c-1', { file: 'draft.md', body: 'Tighten the interface section' }),
    thread('c-2', { file: 'draft.md', status: 'resolved', replies: [reply('r-1', 'c-2', 'Fixed the TYPO')] }),
    thread('c-3', { file: 'intake.md', stage: 'stg::01-intake', author: 'Ann' }),
  ];
  it.each([
    [{ status: 'all' }, ['c-1', 'c-2', 'c-3']],
    [{ status: 'open' }, ['c-1', 'c-3']],
    [{ status: 'resolved' }, ['c-2']],
    [{ status: 'all', file: 'draft.md' }, ['c-1', 'c-2']],
    [{ status: 'open', file: 'draft.md' }, ['c-1']],
    [{ status: 'all', query: 'typo' }, ['c-2']],
    [{ status: 'all', query: 'interface TIGHTEN' }, ['c-1']],
    [{ status: 'all', query: 'ann intake' }, ['c-3']],
    [{ status: 'all', query: 'interface typo' }, []],
  ] as const)('%j', (f, ids) => {
    expect(filterThreads(list, f).map((t) => t.id)).toEqual(ids);
  });

  it('counts open threads per file', () => {
    expect([...openCountByFile(list)]).toEqual([
      ['draft.md', 1],
      ['intake.md', 1],
    ]);
  });
});
