// The transcript of a stage's runs as blocks the screen shows: text the
// agent wrote, tool cards, and the end of each turn. Events are appended as
// they arrive; only the last block ever changes, and a text block keeps its
// finished segments apart from the one still being written, so the view
// re-renders one short segment per update however long the reply grows.
// Block ids are unique in the page, so blocks can move from a live run into
// the history without being drawn again.
import type {
  PermissionEvent,
  StreamEvent,
  ToolUseEvent,
  TurnCompleteEvent,
  TurnFailedEvent,
  UsageEvent,
} from '../api/events';

/** A finished piece of a text block; never changes once made. */
export interface Segment {
  text: string;
  /**
   * False when a blank line outside a code fence closed it; true when it was
   * cut from a paragraph that grew past `kTailMaxChars` without one, and the
   * next segment continues that paragraph.
   */
  joined: boolean;
}

export interface TextBlock {
  kind: 'text';
  id: number;
  paragraphs: Segment[];
  /** The text still being written. */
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

/** The user's answer to a request of the agent to use a tool. */
export interface AnswerBlock {
  kind: 'answer';
  id: number;
  tool: string;
  input: ToolUseEvent['tool_input'];
  decision: PermissionEvent['decision'];
  rule?: PermissionEvent['rule'];
  automatic?: boolean;
  /** Denied by the service because nobody answered in time. */
  unanswered?: boolean;
}

/** A run's cost and time, just before its end. */
export interface UsageBlock {
  kind: 'usage';
  id: number;
  usage: UsageEvent;
}

export type Block = TextBlock | ToolBlock | EndBlock | NoteBlock | AnswerBlock | UsageBlock;

/** The figures of the last run of the transcript that reported them. */
export function lastUsage(t: Transcript): UsageEvent | null {
  for (let i = t.blocks.length - 1; i >= 0; i--) {
    const b = t.blocks[i];
    if (b.kind === 'usage') return b.usage;
  }
  return null;
}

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

/** Longest text re-rendered per update: a longer paragraph is cut at a line break or a space. */
export const kTailMaxChars = 2000;

let lastBlockId = 0;
const newId = () => ++lastBlockId;

/** Moves the finished text of `tail` into segments; text inside an open code fence stays in the tail. */
function settle(paragraphs: Segment[], tail: string): { paragraphs: Segment[]; tail: string } {
  let out = paragraphs;
  const cut = tail.lastIndexOf('\n\n');
  if (cut !== -1) {
    const head = tail.slice(0, cut);
    if (fenceCount(head) % 2 === 0) {
      if (head.trim() !== '') out = [...out, { text: head, joined: false }];
      tail = tail.slice(cut + 2);
    }
  }
  while (tail.length > kTailMaxChars && fenceCount(tail) % 2 === 0) {
    const window = tail.slice(kTailMaxChars / 2, kTailMaxChars);
    let at = window.lastIndexOf('\n');
    if (at === -1) at = window.lastIndexOf(' ');
    const end = at === -1 ? kTailMaxChars : kTailMaxChars / 2 + at + 1;
    if (out === paragraphs) out = paragraphs.slice();
    out.push({ text: tail.slice(0, end), joined: true });
    tail = tail.slice(end);
  }
  return { paragraphs: out, tail };
}

/**
 * Applies a batch of events; returns a new transcript that shares every
 * unchanged block with the old one (so a view keyed by block can skip them).
 */
export function applyEvents(t: Transcript, events: readonly StreamEvent[]): Transcript {
  if (events.length === 0) return t;
  const blocks = t.blocks.slice();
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
      blocks.push({ kind: 'text', id: newId(), ...settle([], joined) });
    }
  };

  for (const e of events) {
    switch (e.type) {
      case 'token':
      case 'tool_use':
      case 'tool_result':
      case 'permission':
        open = true;
        break;
      case 'turn_complete':
      case 'turn_failed':
        open = false;
        break;
      case 'usage':
        break;
      default:
        // An event of a kind this page does not know (a newer service): skipped.
        continue;
    }
    switch (e.type) {
      case 'token':
        (pending ??= []).push(e.text);
        break;
      case 'tool_use':
        flushText();
        blocks.push({ kind: 'tool', id: newId(), tool: e.tool, input: e.tool_input });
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
          blocks.push({ kind: 'tool', id: newId(), tool: 'Tool', input: null, result: { ok: e.ok, output: e.output } });
        }
        break;
      }
      case 'permission':
        flushText();
        blocks.push({
          kind: 'answer',
          id: newId(),
          tool: e.tool,
          input: e.tool_input,
          decision: e.decision,
          rule: e.rule,
          automatic: e.automatic === true,
          unanswered: e.unanswered === 'time_limit',
        });
        break;
      case 'usage':
        flushText();
        blocks.push({ kind: 'usage', id: newId(), usage: e });
        break;
      case 'turn_complete':
      case 'turn_failed':
        flushText();
        blocks.push({ kind: 'end', id: newId(), event: e });
        break;
    }
  }
  flushText();
  return { blocks, events: t.events + events.length, open };
}

/** Adds the user's own chat message before the reply it asks for. */
export function addNote(t: Transcript, text: string): Transcript {
  return { ...t, blocks: [...t.blocks, { kind: 'note', id: newId(), text }] };
}

/** `later` after `earlier`, sharing both transcripts' blocks. */
export function concat(earlier: Transcript, later: Transcript): Transcript {
  if (later.blocks.length === 0) return earlier;
  if (earlier.blocks.length === 0) return later;
  return { blocks: [...earlier.blocks, ...later.blocks], events: earlier.events + later.events, open: later.open };
}

/** The whole text of a text block, for copying and for tests. */
export function blockText(b: TextBlock): string {
  let out = '';
  for (const p of b.paragraphs) out += p.text + (p.joined ? '' : '\n\n');
  return (out + b.tail).replace(/\n\n$/, '');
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
