import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PermissionPrompt } from '../api/permissions';
import {
  deferPrompt,
  deferredPrompts,
  dialogPrompt,
  openPrompt,
  openedPrompt,
  promptOrigin,
  promptStream,
  removePrompt,
  shownProject,
  startPermissionWatch,
  waitingPrompts,
} from './store';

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

describe('which prompt opens as a dialog', () => {
  const of = (id: string, project: string | null): PermissionPrompt => ({ ...prompt(id), project, stage_id: 'stg::01-intake' });
  beforeEach(() => {
    waitingPrompts.value = [];
    shownProject.value = null;
    openedPrompt.value = null;
    deferredPrompts.value = new Set();
  });

  it.each([
    { where: 'the project list', shown: null, expected: null },
    { where: 'another project', shown: 'globex', expected: null },
    { where: 'the asking project', shown: 'acme', expected: 'a2' },
  ])('on $where: $expected', ({ shown, expected }) => {
    // Oldest first: another project's prompt, one of no known project, then acme's.
    waitingPrompts.value = [of('g1', 'initech'), of('n1', null), of('a2', 'acme'), of('a3', 'acme')];
    shownProject.value = shown;
    expect(dialogPrompt.value?.prompt_id ?? null).toBe(expected);
  });

  it('opens any prompt from the inbox; one put back stays in the inbox until opened again', () => {
    waitingPrompts.value = [of('g1', 'initech'), of('a2', 'acme'), of('a3', 'acme')];
    shownProject.value = 'acme';
    openPrompt('g1');
    expect(dialogPrompt.value?.prompt_id).toBe('g1');
    deferPrompt('g1');
    expect(dialogPrompt.value?.prompt_id).toBe('a2');
    deferPrompt('a2');
    expect(dialogPrompt.value?.prompt_id).toBe('a3');
    removePrompt('a3');
    expect(dialogPrompt.value).toBeNull();
    expect(ids()).toEqual(['g1', 'a2']);
    openPrompt('a2');
    expect(dialogPrompt.value?.prompt_id).toBe('a2');
    removePrompt('a2');
    expect(openedPrompt.value).toBeNull();
  });

  it('names a prompt by client and stage name, else by what the relay said', () => {
    expect(promptOrigin({ ...of('x', 'acme'), client: 'Acme Ltd', stage_name: 'Intake' })).toBe('Acme Ltd · Intake');
    expect(promptOrigin(of('x', 'acme'))).toBe('acme · 01-intake');
    expect(promptOrigin({ ...prompt('x') })).toBe('A stage run');
  });
});
