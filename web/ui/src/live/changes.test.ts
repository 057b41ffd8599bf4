import { describe, expect, it } from 'vitest';
import { changesList, concerns, createChangeFeed, type ChangeEvent } from './changes';

function streamOf(text: string): Response {
  return new Response(new Blob([text]).stream(), { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

const frame = (id: number, event: object) => `id: ${id}\ndata: ${JSON.stringify(event)}\n\n`;

describe('concerns', () => {
  const change = (scope: string, id: string, part: string) => ({ type: 'change', seq: 1, scope, id, part }) as ChangeEvent;
  it.each([
    [change('project', 'acme', 'comments'), 'project', 'acme', ['comments'], true],
    [change('project', 'acme', 'notes'), 'project', 'acme', ['comments'], false],
    [change('project', 'acme', 'any'), 'project', 'acme', ['comments'], true],
    [change('project', 'beta', 'comments'), 'project', 'acme', ['comments'], false],
    [change('workflow', 'acme', 'index'), 'project', 'acme', undefined, false],
    [change('workflow', 'acme', 'stages'), 'workflow', 'acme', undefined, true],
    [{ type: 'resync', seq: 2, reason: 'overflow' } as ChangeEvent, 'project', 'acme', ['comments'], true],
    [{ type: 'hello', seq: 0 } as ChangeEvent, 'project', 'acme', undefined, false],
  ] as const)('%j for %s %s %j', (event, scope, id, parts, expected) => {
    expect(concerns(event, scope, id, parts)).toBe(expected);
  });

  it('tells list changes apart', () => {
    expect(changesList(change('vault', 'projects', 'list'), 'projects')).toBe(true);
    expect(changesList(change('vault', 'workflows', 'list'), 'projects')).toBe(false);
    expect(changesList(change('project', 'projects', 'index'), 'projects')).toBe(false);
  });
});

describe('createChangeFeed', () => {
  it('hands events to subscribers, keeps the notice, reconnects with the last id', async () => {
    const asked: (string | null)[] = [];
    const answers = [
      frame(3, { type: 'hello', seq: 3, watching: true, watch_limit: true, notice: 'Limited' }) +
        frame(4, { type: 'change', seq: 4, scope: 'project', id: 'acme', part: 'comments' }),
      frame(4, { type: 'hello', seq: 4, watching: true, watch_limit: false }),
    ];
    const timers: (() => void)[] = [];
    const feed = createChangeFeed({
      fetch: async (_url, init) => {
        asked.push(new Headers(init?.headers).get('Last-Event-ID'));
        return streamOf(answers.shift() ?? '');
      },
      setTimeout: (f) => void timers.push(f),
    });
    const seen: ChangeEvent[] = [];
    const unsubscribe = feed.subscribe((e) => seen.push(e));
    feed.start();
    await vi_waitFor(() => timers.length === 1);
    expect(seen.map((e) => e.type)).toEqual(['change']);
    expect(seen[0].id).toBe('acme');
    expect(feed.notice.value).toBe('Limited');
    timers.shift()!();
    await vi_waitFor(() => timers.length === 1);
    expect(asked).toEqual([null, '4']);
    expect(feed.notice.value).toBeNull();
    unsubscribe();
    feed.dispatch({ type: 'resync', seq: 5, reason: 'overflow' });
    expect(seen.length).toBe(1);
    feed.stop();
  });
});

async function vi_waitFor(cond: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !cond(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(cond()).toBe(true);
}
