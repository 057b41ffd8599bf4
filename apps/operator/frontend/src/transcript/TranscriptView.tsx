import { Fragment } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { onRenderedTextClick, renderMarkdown } from '@nalto/ui';
import type { AnswerBlock, Block, EndBlock, NoteBlock, TextBlock, ToolBlock, Transcript, UsageBlock } from './model';
import { usageSummary } from './usage';
import { failureHint, summariseInput } from './model';

interface Props {
  transcript: Transcript;
  /** Accessible name of the transcript region. */
  label: string;
  /** Shown while a turn is open and nothing has arrived yet. */
  live?: boolean;
  /** A run to open at (0-based, runs counted by their ends, as search counts them): marked, scrolled to and focused. */
  revealRun?: number | null;
}

/** The index of the first block of run `run` (the blocks after its `run` predecessors' ends), or -1. */
export function runStart(blocks: readonly Block[], run: number): number {
  if (run === 0) return blocks.length > 0 ? 0 : -1;
  let ends = 0;
  for (let i = 0; i < blocks.length; i++) {
    if (blocks[i].kind === 'end' && ++ends === run) return i + 1 < blocks.length ? i + 1 : -1;
  }
  return -1;
}

/**
 * The agent's conversation. Each block is its own memoised component, and a
 * text block renders each finished paragraph once: a new token re-renders
 * the one paragraph it belongs to.
 */
export function TranscriptView({ transcript, label, live, revealRun = null }: Props) {
  const start = revealRun === null ? -1 : runStart(transcript.blocks, revealRun);
  const mark = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    const el = mark.current;
    if (!el) return;
    el.scrollIntoView({ block: 'start' });
    el.focus({ preventScroll: true });
  }, [start >= 0, revealRun]);
  return (
    <section class="transcript" aria-label={label} aria-busy={live && transcript.open}>
      {transcript.blocks.map((b, i) => (
        <Fragment key={b.id}>
          {i === start && (
            <p class="run-mark" tabIndex={-1} ref={mark}>
              Run {revealRun! + 1}: your search found it in this run.
            </p>
          )}
          <BlockView block={b} />
        </Fragment>
      ))}
      {live && transcript.open && (
        <p class="muted working" role="status">
          The agent is working…
        </p>
      )}
    </section>
  );
}

const BlockView = memo(function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case 'text':
      return <TextView block={block} />;
    case 'tool':
      return <ToolCard block={block} />;
    case 'end':
      return <TurnEnd block={block} />;
    case 'note':
      return <ChatNote block={block} />;
    case 'answer':
      return <PermissionAnswer block={block} />;
    case 'usage':
      return <RunFigures block={block} />;
  }
});

const kAnswerWords: Record<AnswerBlock['decision'], string> = {
  'allow-once': 'You allowed it once',
  'allow-session': 'You allowed it for the rest of this run',
  'allow-project': 'You always allow it in this project',
  deny: 'You denied it',
};

/** The words for an answer the service gave by a rule, naming the rule. */
function automaticWords(block: AnswerBlock): string {
  const rule = block.rule;
  if (rule?.scope === 'project') {
    const text = rule.command_prefix ? `${rule.tool}: ${rule.command_prefix}` : rule.tool;
    return `Allowed automatically by the project rule \u201c${text}\u201d`;
  }
  return 'Allowed automatically: you allowed it earlier in this run';
}

function answerWords(block: AnswerBlock): string {
  if (block.unanswered) return 'Nobody answered in time, so it was denied';
  if (block.automatic) return automaticWords(block);
  return kAnswerWords[block.decision] ?? block.decision;
}

/** Where the agent asked to use a tool: what it asked for and the answer it got. */
function PermissionAnswer({ block }: { block: AnswerBlock }) {
  const summary = summariseInput(block.input);
  const allowed = block.decision !== 'deny';
  return (
    <p class={`permission-answer ${allowed ? 'allowed' : 'denied'}`} aria-label={`Permission answer for ${block.tool}`}>
      The agent asked to use <strong class="mono">{block.tool}</strong>
      {summary && <span class="mono muted"> ({summary})</span>}. {answerWords(block)}.
    </p>
  );
}

function TextView({ block }: { block: TextBlock }) {
  return (
    <div class="transcript-text markdown" onClick={onRenderedTextClick}>
      {block.paragraphs.map((p, i) => (
        <Paragraph key={i} text={p.text} joined={p.joined} />
      ))}
      {block.tail !== '' && <Paragraph text={block.tail} />}
    </div>
  );
}

const Paragraph = memo(function Paragraph({ text, joined }: { text: string; joined?: boolean }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class={joined ? 'transcript-paragraph joined' : 'transcript-paragraph'} dangerouslySetInnerHTML={{ __html: html }} />;
});

function ToolCard({ block }: { block: ToolBlock }) {
  const summary = summariseInput(block.input);
  const r = block.result;
  return (
    <article class="tool-card card" aria-label={`Tool ${block.tool}`}>
      <div class="row">
        <strong class="mono">{block.tool}</strong>
        {summary && <span class="mono muted tool-summary">{summary}</span>}
        <span class="spacer" />
        {!r ? (
          <span class="badge">running</span>
        ) : r.ok ? (
          <span class="badge ok">ok</span>
        ) : (
          <span class="badge danger">failed</span>
        )}
      </div>
      {block.input && Object.keys(block.input).length > 0 && (
        <details>
          <summary>Input</summary>
          <pre>{JSON.stringify(block.input, null, 2)}</pre>
        </details>
      )}
      {r && r.output !== '' && (
        <details>
          <summary>Output</summary>
          <pre>{r.output}</pre>
        </details>
      )}
    </article>
  );
}

/** Stop reasons of an ordinary end, which need no mention. */
const kPlainStops = new Set(['', 'success', 'end_turn']);

function TurnEnd({ block }: { block: EndBlock }) {
  const e = block.event;
  if (e.type === 'turn_complete') {
    return (
      <p class="turn-end muted" role="status">
        Turn finished{kPlainStops.has(e.stop_reason) ? '' : ` (${e.stop_reason})`}.
      </p>
    );
  }
  const hint = failureHint(e);
  return (
    <div class="notice error turn-end" role="alert">
      <div class="notice-title">The turn failed (exit code {e.exit_code})</div>
      {e.stderr_tail && <pre class="stderr">{e.stderr_tail}</pre>}
      {hint && (
        <p>
          {hint} <a href="#/settings">Open Settings</a>
        </p>
      )}
    </div>
  );
}

/** What the run cost and how long it took, as the agent reported at its end. */
function RunFigures({ block }: { block: UsageBlock }) {
  return <p class="run-figures muted">This run: {usageSummary(block.usage)}</p>;
}

function ChatNote({ block }: { block: NoteBlock }) {
  return (
    <div class="chat-note">
      <span class="muted">You wrote:</span> {block.text}
    </div>
  );
}
