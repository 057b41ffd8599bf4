import { afterEach, describe, expect, it, vi } from 'vitest';
import { RefusalError } from '@nalto/ui';
import type { StreamEvent } from './events';
import { approveStage, attachToRun, GateBlockedError, runStage } from './projects';

const encoder = new TextEncoder();

/** An event-stream answer delivered in exactly these byte chunks. */
function streamAnswer(chunks: (string | Uint8Array)[], status = 200): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === 'string' ? encoder.encode(ch) : ch);
      c.close();
    },
  });
  return new Response(body, { status, headers: { 'Content-Type': 'text/event-stream' } });
}

function answerWith(res: Response) {
  const fetchMock = vi.fn(async () => res);
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

afterEach(() => vi.unstubAllGlobals());

const frame = (e: object) => `data: ${JSON.stringify(e)}\n\n`;

describe('reading a run stream', () => {
  const token = (text: string) => ({ type: 'token', text });
  const done = { type: 'turn_complete', stop_reason: 'success' };
  const whole = frame(token('Hello')) + frame(token(' world')) + frame(done);
  const bytes = encoder.encode(whole);

  const cases: { name: string; chunks: (string | Uint8Array)[] }[] = [
    { name: 'one frame per chunk', chunks: [frame(token('Hello')), frame(token(' world')), frame(done)] },
    { name: 'several frames in one chunk', chunks: [whole] },
    { name: 'frames split inside the data and the separator', chunks: [whole.slice(0, 9), whole.slice(9, 31), whole.slice(31, 33), whole.slice(33)] },
    { name: 'one byte at a time', chunks: Array.from(bytes, (b) => new Uint8Array([b])) },
  ];

  for (const c of cases) {
    it(`hands out every event in order: ${c.name}`, async () => {
      answerWith(streamAnswer(c.chunks));
      const seen: StreamEvent[] = [];
      await runStage('acme', null, (e) => seen.push(e));
      expect(seen).toEqual([token('Hello'), token(' world'), done]);
    });
  }

  it('decodes escaped and raw non-ASCII text, also when a character is split between chunks', async () => {
    // The service escapes non-ASCII as \uXXXX (a surrogate pair beyond the basic plane).
    const escaped = 'data: {"type": "token", "text": "h\\u00e9llo \\ud83d\\ude00"}\n\n';
    const raw = encoder.encode('data: {"type": "token", "text": "€"}\n\n');
    const euro = raw.indexOf(0xe2);
    answerWith(streamAnswer([escaped.slice(0, 40), escaped.slice(40), raw.slice(0, euro + 1), raw.slice(euro + 1)]));
    const seen: StreamEvent[] = [];
    await runStage('acme', null, (e) => seen.push(e));
    expect(seen).toEqual([token('héllo 😀'), token('€')]);
  });

  it('skips frames that are not events and keeps going', async () => {
    answerWith(streamAnswer(['data: not json\n\n', 'data: {"no_type": 1}\n\n', frame(done)]));
    const seen: StreamEvent[] = [];
    await runStage('acme', null, (e) => seen.push(e));
    expect(seen).toEqual([done]);
  });

  it('sends the feedback and throws the single-run refusal before any event', async () => {
    const detail = 'A stage run or chat reply is already in flight for this project';
    const f = answerWith(
      new Response(JSON.stringify({ detail }), { status: 409, headers: { 'Content-Type': 'application/json' } }),
    );
    const seen: StreamEvent[] = [];
    const run = runStage('a b', 'Shorter', (e) => seen.push(e));
    await expect(run).rejects.toBeInstanceOf(RefusalError);
    await expect(run).rejects.toThrow(detail);
    expect(seen).toEqual([]);
    const [url, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/projects/a%20b/stage/run');
    expect(JSON.parse(init.body as string)).toEqual({ feedback: 'Shorter' });
  });

  it('reports that there is no run to attach to on 204', async () => {
    answerWith(new Response(null, { status: 204 }));
    expect(await attachToRun('acme', () => {})).toBe(false);
  });

  it('does not replay a run that has closed (its transcript is in the history)', async () => {
    const frame = `data: ${JSON.stringify({ type: 'turn_complete' })}\n\n`;
    answerWith(new Response(frame, { status: 200, headers: { 'Content-Type': 'text/event-stream', 'X-Run-Closed': 'true' } }));
    const seen: unknown[] = [];
    expect(await attachToRun('acme', (e) => seen.push(e))).toBe(false);
    expect(seen).toEqual([]);
    answerWith(new Response(frame, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }));
    expect(await attachToRun('acme', (e) => seen.push(e))).toBe(true);
    expect(seen).toEqual([{ type: 'turn_complete' }]);
  });
});

describe('approval at a gate', () => {
  it('turns the gate-blocked answer into its own error with the verdict', async () => {
    const gate = {
      error: 'gate_blocked',
      stage_id: 'stg::02-review',
      verdict: 'blocked',
      token: 'BLOCKED',
      reasoning_excerpt: 'Verdict: BLOCKED',
      actions: ['rerun', 'override'],
    };
    answerWith(new Response(JSON.stringify(gate), { status: 409, headers: { 'Content-Type': 'application/json' } }));
    const e = await approveStage('acme', 'Done').catch((x: unknown) => x);
    expect(e).toBeInstanceOf(GateBlockedError);
    expect((e as GateBlockedError).gate).toEqual(gate);
  });

  it('keeps other conflicts as refusals', async () => {
    answerWith(
      new Response(JSON.stringify({ detail: 'Project is closed' }), {
        status: 409,
        headers: { 'Content-Type': 'application/json' },
      }),
    );
    const e = await approveStage('acme', 'Done').catch((x: unknown) => x);
    expect(e).toBeInstanceOf(RefusalError);
    expect((e as Error).message).toBe('Project is closed');
  });
});
