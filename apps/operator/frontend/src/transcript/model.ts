// The transcript of a stage's runs as blocks the screen shows: text the
// agent wrote, tool cards, and the end of each turn. Events are appended as
// they arrive; only the last block ever changes, and a text block keeps its
// finished paragraphs apart from the paragraph still being written, so the
// view re-renders one paragraph per update however long the reply grows.
import type { StreamEvent, ToolUseEvent, TurnCompleteEvent, TurnFailedEvent } from '../api/events';

export interface TextBlock {
  kind: 'text';
  id: number;
  /** Finished paragraphs (each closed by a blank line outside a code fence); never change once here. */
  paragraphs: string[];
  /** The paragraph still being written. */
  tail: string;
}

export interface ToolBlock {
  kind: 'tool';
  id: number;
  tool: string;
  input: ToolUseEvent['tool_input'];
  /** Absent until the tool's result arrives; a result without its use makes a card of its own. */
  result?: { ok: boolean; output: string };
}

/** The end of a turn: finished, or failed with the program's exit code. */
export interface EndBlock {
  kind: 'end';
  id: number;
  event: TurnCompleteEvent | TurnFailedEvent;
}

export interface NoteBlock {
  kind: 'note';
  id: number;
  /** What the user sent as a chat reply (shown in the live view only; history keeps agent events). */
  text: string;
}

export type Block = TextBlock | ToolBlock | EndBlock | NoteBlock;

export interface Transcript {
  blocks: readonly Block[];
  /** Number of events applied. */
  events: number;
  /** A turn has started and not yet ended. */
  open: boolean;
}

export const emptyTranscript: Transcript = { blocks: [], events: 0, open: false };

const FENCE_RE = /^ {0,3}(```|~~~)/gm;

function fenceCount(text: string): number {
  return text.match(FENCE_RE)?.length ?? 0;
}

/** Moves the finished paragraphs of `tail` into `paragraphs`; a code fence left open keeps its text in the tail. */
function settle(paragraphs: string[], tail: string): { paragraphs: string[]; tail: string } {
  const cut = tail.lastIndexOf('\n\n');
  if (cut === -1) return { paragraphs, tail };
  const head = tail.slice(0, cut);
  if (fenceCount(head) % 2 !== 0) return { paragraphs, tail };
  const rest = tail.slice(cut + 2);
  return { paragraphs: head.trim() === '' ? paragraphs : [...paragraphs, head], tail: rest };
}

/**
 * Applies a batch of events; returns a new transcript that shares every
 * unchanged block with the old one (so a view keyed by block can skip them).
 */
export function applyEvents(t: Transcript, events: readonly StreamEvent[]): Transcript {
  if (events.length === 0) return t;
  const blocks = t.blocks.slice();
  let nextId = blocks.length === 0 ? 1 : blocks[blocks.length - 1].id + 1;
  let open = t.open;
  // The text being appended in this batch, joined once at the end.
  let pending: string[] | null = null;

  const flushText = () => {
    if (pending === null) return;
    const last = blocks[blocks.length - 1];
    const joined = pending.join('');
    pending = null;
    if (last?.kind === 'text') {
      blocks[blocks.length - 1] = { ...last, ...settle(last.paragraphs, last.tail + joined) };
    } else {
      blocks.push({ kind: 'text', id: nextId++, ...settle([], joined) });
    }
  };

  for (const e of events) {
    open = e.type !== 'turn_complete' && e.type !== 'turn_failed';
    switch (e.type) {
      case 'token':
        (pending ??= []).push(e.text);
        break;
      case 'tool_use':
        flushText();
        blocks.push({ kind: 'tool', id: nextId++, tool: e.tool, input: e.tool_input });
        break;
      case 'tool_result': {
        // A result names its tool use by id, which the use event does not
        // carry: results come in the order of their uses, so it belongs to
        // the oldest card of this turn still waiting for one.
        flushText();
        let turnStart = blocks.length;
        while (turnStart > 0 && blocks[turnStart - 1].kind !== 'end') turnStart--;
        const i = blocks.findIndex((b, at) => at >= turnStart && b.kind === 'tool' && !b.result);
        const b = i >= 0 ? blocks[i] : undefined;
        if (b && b.kind === 'tool') {
          blocks[i] = { ...b, result: { ok: e.ok, output: e.output } };
        } else {
          blocks.push({ kind: 'tool', id: nextId++, tool: 'Tool', input: null, result: { ok: e.ok, output: e.output } });
        }
        break;
      }
      case 'turn_complete':
      case 'turn_failed':
        flushText();
        blocks.push({ kind: 'end', id: nextId++, event: e });
        break;
    }
  }
  flushText();
  return { blocks, events: t.events + events.length, open };
}

/** Adds the user's own chat message before the reply it asks for. */
export function addNote(t: Transcript, text: string): Transcript {
  const id = t.blocks.length === 0 ? 1 : t.blocks[t.blocks.length - 1].id + 1;
  return { ...t, blocks: [...t.blocks, { kind: 'note', id, text }] };
}

/** The whole text of a text block, for copying and for tests. */
export function blockText(b: TextBlock): string {
  return [...b.paragraphs, b.tail].filter((s) => s !== '').join('\n\n');
}

/** A one-line summary of a tool's input: the command, path or pattern when there is one. */
export function summariseInput(input: ToolUseEvent['tool_input']): string {
  if (!input || typeof input !== 'object') return '';
  for (const key of ['command', 'file_path', 'path', 'pattern', 'url', 'query', 'description']) {
    const v = (input as Record<string, unknown>)[key];
    if (typeof v === 'string' && v !== '') return oneLine(v);
  }
  const keys = Object.keys(input);
  if (keys.length === 0) return '';
  return oneLine(JSON.stringify(input));
}

function oneLine(s: string, max = 120): string {
  const flat = s.replace(/\s+/g, ' ').trim();
  return flat.length > max ? flat.slice(0, max - 1) + '…' : flat;
}

/** The "Turn failed" text the user reads: what happened and what to do. */
export function failureHint(e: TurnFailedEvent): string | null {
  if (e.exit_code === -1) return 'The claude program could not be started. Check the claude program in Settings.';
  return null;
}
