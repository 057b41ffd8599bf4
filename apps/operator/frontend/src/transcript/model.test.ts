import { describe, expect, it } from 'vitest';
import type { StreamEvent } from '../api/events';
import { applyEvents, blockText, kTailMaxChars, emptyTranscript, failureHint, lastUsage, summariseInput, type Block, type TextBlock } from './model';

const tok = (text: string): StreamEvent => ({ type: 'token', text });
const use = (tool: string, input: Record<string, unknown> = {}): StreamEvent => ({ type: 'tool_use', tool, tool_input: input });
const result = (id: string, ok = true, output = 'out'): StreamEvent => ({ type: 'tool_result', tool: id, ok, output });
const complete: StreamEvent = { type: 'turn_complete', stop_reason: 'success' };

function shape(blocks: readonly Block[]): string[] {
  return blocks.map((b) =>
    b.kind === 'text'
      ? `text:${blockText(b)}`
      : b.kind === 'tool'
        ? `tool:${b.tool}:${b.result ? (b.result.ok ? 'ok' : 'failed') : 'running'}`
        : b.kind === 'end'
          ? `end:${b.event.type}`
          : b.kind === 'answer'
            ? `answer:${b.tool}:${b.decision}${b.automatic ? ':automatic' : ''}`
            : b.kind === 'usage'
              ? `usage:${b.usage.cost_usd}`
              : `note:${b.text}`,
  );
}

describe('transcript model', () => {
  it("keeps each run's figures before its end and an automatic answer as automatic", () => {
    const figures: StreamEvent = {
      type: 'usage',
      cost_usd: 0.5,
      duration_ms: 1000,
      duration_api_ms: null,
      num_turns: 1,
      input_tokens: null,
      output_tokens: null,
      cache_read_tokens: null,
      cache_write_tokens: null,
    };
    const auto: StreamEvent = {
      type: 'permission',
      tool: 'Bash',
      tool_input: { command: 'ls' },
      decision: 'allow-project',
      prompt_id: 'p2',
      automatic: true,
      rule: { scope: 'project', tool: 'Bash', command_prefix: 'ls' },
    };
    const first = applyEvents(emptyTranscript, [tok('a'), figures, complete]);
    const t = applyEvents(first, [use('Bash', { command: 'ls' }), auto, result('t1'), complete]);
    expect(shape(t.blocks)).toEqual(['text:a', 'usage:0.5', 'end:turn_complete', 'tool:Bash:ok', 'answer:Bash:allow-project:automatic', 'end:turn_complete']);
    expect(lastUsage(t)?.cost_usd).toBe(0.5);
    expect(lastUsage(emptyTranscript)).toBeNull();
  });

  it('records a permission answer where the agent asked, and skips event kinds it does not know', () => {
    const answer: StreamEvent = { type: 'permission', tool: 'Bash', tool_input: { command: 'ls' }, decision: 'allow-once', prompt_id: 'p1' };
    const unknown = { type: 'something_newer', text: 'x' } as unknown as StreamEvent;
    const t = applyEvents(emptyTranscript, [tok('Let me look.'), use('Bash', { command: 'ls' }), answer, result('t1'), complete, unknown]);
    expect(shape(t.blocks)).toEqual(['text:Let me look.', 'tool:Bash:ok', 'answer:Bash:allow-once', 'end:turn_complete']);
    // An unknown event after the end neither opens the turn again nor adds a block.
    expect(t.open).toBe(false);
    expect(t.events).toBe(6);
  });

  it('gives the same transcript whether events arrive one by one or in batches', () => {
    const events = [tok('Hel'), tok('lo\n\nSecond'), tok(' para'), use('Bash', { command: 'ls' }), result('t1'), tok('Done'), complete];
    const oneByOne = events.reduce((t, e) => applyEvents(t, [e]), emptyTranscript);
    const batched = applyEvents(applyEvents(emptyTranscript, events.slice(0, 3)), events.slice(3));
    expect(shape(oneByOne.blocks)).toEqual(['text:Hello\n\nSecond para', 'tool:Bash:ok', 'text:Done', 'end:turn_complete']);
    expect(shape(batched.blocks)).toEqual(shape(oneByOne.blocks));
    expect(oneByOne.events).toBe(events.length);
    expect(oneByOne.open).toBe(false);
  });

  it('pairs results with their uses in order, by turn (results carry the use id, not the tool name)', () => {
    const t = applyEvents(emptyTranscript, [
      use('Write'),
      use('Bash'),
      result('toolu_01', true),
      result('toolu_02', false),
      complete,
      use('Read'),
      result('toolu_03'),
      result('toolu_04'),
    ]);
    expect(shape(t.blocks)).toEqual(['tool:Write:ok', 'tool:Bash:failed', 'end:turn_complete', 'tool:Read:ok', 'tool:Tool:ok']);
    expect(t.open).toBe(true);
  });

  it('freezes finished paragraphs and touches only the last block on a new token', () => {
    const a = applyEvents(emptyTranscript, [use('Bash'), result('x'), tok('First paragraph.\n\nSecond')]);
    const b = applyEvents(a, [tok(' grows')]);
    expect(b.blocks[0]).toBe(a.blocks[0]);
    const before = a.blocks[1] as TextBlock;
    const after = b.blocks[1] as TextBlock;
    expect(after.paragraphs).toEqual([{ text: 'First paragraph.', joined: false }]);
    expect(after.paragraphs[0]).toBe(before.paragraphs[0]);
    expect(after.tail).toBe('Second grows');
  });

  it('keeps an open code fence in the tail so a blank line inside code does not split it', () => {
    const t = applyEvents(emptyTranscript, [tok('Intro\n\n```\ncode\n\nmore code\n'), tok('```\n\nAfter')]);
    const text = t.blocks[0] as TextBlock;
    expect(text.paragraphs.map((p) => p.text).join('\n\n')).toBe('Intro\n\n```\ncode\n\nmore code\n```');
    expect(text.tail).toBe('After');
    // Before the fence closed, nothing after the opening fence was frozen.
    const open = applyEvents(emptyTranscript, [tok('Intro\n\n```\ncode\n\nmore code\n')]).blocks[0] as TextBlock;
    expect(open.paragraphs.map((p) => p.text).join('')).not.toContain('```');
  });

  it('ends a turn on failure and says what to check when the program could not start', () => {
    const failed: StreamEvent = { type: 'turn_failed', exit_code: -1, stderr_tail: 'No such file or directory' };
    const t = applyEvents(emptyTranscript, [tok('x'), failed]);
    expect(shape(t.blocks)).toEqual(['text:x', 'end:turn_failed']);
    expect(failureHint(failed as Extract<StreamEvent, { type: 'turn_failed' }>)).toMatch(/claude program in Settings/);
    expect(failureHint({ type: 'turn_failed', exit_code: 1, stderr_tail: '' })).toBeNull();
  });

  it.each([
    [{ command: 'ls -la' }, 'ls -la'],
    [{ file_path: '/p/intake.md', content: 'long' }, '/p/intake.md'],
    [{ pattern: '*.md' }, '*.md'],
    [{ a: 1 }, '{"a":1}'],
    [{}, ''],
    [null, ''],
    [{ command: 'echo "a\n  b"' }, 'echo "a b"'],
  ])('summarises tool input %j as %j', (input, expected) => {
    expect(summariseInput(input as Record<string, unknown> | null)).toBe(expected);
  });

  it('cuts a paragraph that grows without a blank line, keeping every character and the tail short', () => {
    const words = Array.from({ length: 3000 }, (_, i) => `w${i} `);
    const t = words.reduce((acc, w) => applyEvents(acc, [tok(w)]), emptyTranscript);
    const block = t.blocks[0] as TextBlock;
    expect(block.paragraphs.length).toBeGreaterThan(5);
    expect(block.paragraphs.every((p) => p.joined && p.text.length <= kTailMaxChars && p.text.endsWith(' '))).toBe(true);
    expect(block.tail.length).toBeLessThanOrEqual(kTailMaxChars);
    expect(blockText(block)).toBe(words.join(''));
  });

  it('applies ten thousand tokens in batches without losing or reordering any', () => {
    let t = emptyTranscript;
    const all: string[] = [];
    for (let batch = 0; batch < 100; batch++) {
      const events = Array.from({ length: 100 }, (_, i) => {
        const n = batch * 100 + i;
        const text = n % 50 === 49 ? `${n}\n\n` : `${n} `;
        all.push(text);
        return tok(text);
      });
      t = applyEvents(t, events);
    }
    const block = t.blocks[0] as TextBlock;
    expect(t.blocks).toHaveLength(1);
    // Only the paragraph being written stays open.
    expect(block.paragraphs.length).toBeGreaterThan(50);
    expect(block.tail).not.toContain('\n\n');
    expect(blockText(block).replace(/\s+/g, ' ').trim()).toBe(all.join('').replace(/\s+/g, ' ').trim());
  });
});
