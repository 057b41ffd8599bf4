import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PermissionPrompt } from '../api/permissions';
import { promptStream, removePrompt, startPermissionWatch, waitingPrompts } from './store';

const prompt = (id: string, tool = 'Bash'): PermissionPrompt => ({ prompt_id: id, tool, tool_input: { command: 'ls' }, reason: null });
const encoder = new TextEncoder();

/** A fake service: each stream request gets a stream the test can feed or drop; pending answers what the test sets. */
function fakeService() {
  const streams: ReadableStreamDefaultController<Uint8Array>[] = [];
  let pending: PermissionPrompt[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (url === '/api/permissions/pending') {
        return new Response(JSON.stringify(pending), { headers: { 'Content-Type': 'application/json' } });
      }
      if (url === '/api/permissions/stream') {
        const body = new ReadableStream<Uint8Array>({ start: (c) => void streams.push(c) });
        return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
      }
      return new Response(null, { status: 404 });
    }),
  );
  return {
    setPending: (list: PermissionPrompt[]) => (pending = list),
    push: (p: PermissionPrompt) => streams[streams.length - 1].enqueue(encoder.encode(`data: ${JSON.stringify(p)}\n\n`)),
    drop: () => streams[streams.length - 1].close(),
    streams: () => streams.length,
  };
}

const ids = () => waitingPrompts.value.map((p) => p.prompt_id);

describe('permission prompts', () => {
  let stop: () => void = () => {};
  beforeEach(() => {
    waitingPrompts.value = [];
    promptStream.value = 'connecting';
  });
  afterEach(() => {
    stop();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('queues the prompts already waiting, then those that arrive, once each, with the count in the title', async () => {
    const service = fakeService();
    service.setPending([prompt('a'), prompt('b')]);
    stop = startPermissionWatch();
    await vi.waitFor(() => expect(ids()).toEqual(['a', 'b']));
    service.push(prompt('b'));
    service.push(prompt('c'));
    await vi.waitFor(() => expect(ids()).toEqual(['a', 'b', 'c']));
    expect(document.title).toMatch(/^\(3\) /);
    removePrompt('a');
    removePrompt('b');
    removePrompt('c');
    expect(document.title).toBe('Nalto-Workflow');
  });

  it('asks for attention when a prompt arrives while the window is in the background', async () => {
    const attention = vi.fn(async () => null);
    window.nalto = { api: { request_attention: attention } };
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    try {
      const service = fakeService();
      stop = startPermissionWatch();
      await vi.waitFor(() => expect(promptStream.value).toBe('open'));
      service.push(prompt('x'));
      await vi.waitFor(() => expect(ids()).toEqual(['x']));
      expect(attention).toHaveBeenCalledTimes(1);
    } finally {
      hidden.mockRestore();
      delete window.nalto;
    }
  });

  it('after a drop, reconnects and forgets prompts answered meanwhile', async () => {
    const service = fakeService();
    service.setPending([prompt('old'), prompt('kept')]);
    stop = startPermissionWatch();
    await vi.waitFor(() => expect(ids()).toEqual(['old', 'kept']));
    // 'old' was answered in another window while this one was cut off.
    service.setPending([prompt('kept'), prompt('new')]);
    service.drop();
    await vi.waitFor(() => expect(promptStream.value).toBe('lost'));
    await vi.waitFor(() => expect(service.streams()).toBe(2), { timeout: 3000 });
    await vi.waitFor(() => expect(ids()).toEqual(['kept', 'new']));
    expect(promptStream.value).toBe('open');
  });
});
