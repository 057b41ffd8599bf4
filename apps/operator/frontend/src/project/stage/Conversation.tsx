import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ErrorNotice, RefusalError, Skeleton, requestAttention } from '@nalto/ui';
import type { StreamEvent } from '../../api/events';
import { attachToRun, getStageHistory, replyInChat, runStage } from '../../api/projects';
import { markRunning, pageIsUnattended } from '../../permissions/store';
import { LiveTranscript } from '../../transcript/live';
import { applyEvents, concat, emptyTranscript, type Transcript } from '../../transcript/model';
import { TranscriptView } from '../../transcript/TranscriptView';

type Starter = (onEvent: (e: StreamEvent) => void, signal: AbortSignal) => Promise<unknown>;

interface Props {
  slug: string;
  client: string;
  stageId: string;
  /** Missing required inputs: the run button says so and stays off. */
  blockedReason: string | null;
  /** A prompt draft is held for this stage: runs send it and ignore feedback. */
  draftActive: boolean;
  /** Whether a stage run or reply is streaming, for the rest of the panel. */
  onRunning: (running: boolean) => void;
  /** After a run ends (the project's last event, outputs and the prompt may have changed). */
  onRunEnded: () => void;
  /** The panel moves focus here for "run again" from the gate panel. */
  feedbackRef: { current: HTMLTextAreaElement | null };
}

/**
 * The current stage's conversation: its history, the live run (re-attached
 * when the page opens during one), the run button with optional feedback,
 * and the chat reply under a finished turn.
 */
export function Conversation(p: Props) {
  const { slug, client, stageId, blockedReason, onRunning, onRunEnded, feedbackRef } = p;
  const live = useMemo(() => new LiveTranscript(), []);
  const [history, setHistoryState] = useState<Transcript | null>(null);
  const historyRef = useRef<Transcript | null>(null);
  const setHistory = (t: Transcript) => {
    historyRef.current = t;
    setHistoryState(t);
  };
  const [historyError, setHistoryError] = useState<unknown>(null);
  const [running, setRunning] = useState(false);
  const [runError, setRunError] = useState<unknown>(null);
  const [feedback, setFeedback] = useState('');
  const [reply, setReply] = useState('');
  const current = useRef<AbortController | null>(null);

  const loadHistory = async (signal?: AbortSignal) => {
    try {
      const events = await getStageHistory(slug, stageId, signal);
      return applyEvents(emptyTranscript, events);
    } catch (e) {
      if (!signal?.aborted) setHistoryError(e);
      return null;
    }
  };

  const follow = async (start: Starter, kind: 'attach' | 'run') => {
    const ctl = new AbortController();
    current.current = ctl;
    setRunError(null);
    let streamed = false;
    const begin = () => {
      setRunning(true);
      onRunning(true);
      markRunning(slug, client, true);
    };
    // A new run is under way at once; an attach only once the service has a run to replay.
    if (kind === 'run') begin();
    try {
      await start((e) => {
        if (!streamed && kind === 'attach') begin();
        streamed = true;
        live.push(e);
      }, ctl.signal);
    } catch (e) {
      if (!ctl.signal.aborted) setRunError(e);
    } finally {
      live.flush();
      markRunning(slug, client, false);
    }
    if (ctl.signal.aborted) return;
    // The run's transcript is in the history file now. When the file holds
    // exactly what the page showed, the live blocks join the history as they
    // are (nothing is drawn again); otherwise the file wins (a run that
    // closed while the page was attaching shows once).
    const h = await loadHistory(ctl.signal);
    if (ctl.signal.aborted) return;
    if (h) {
      const shown = historyRef.current ?? emptyTranscript;
      const run = live.state.value;
      setHistory(h.events === shown.events + run.events ? concat(shown, { ...run, open: false }) : h);
      live.reset();
    }
    setRunning(false);
    onRunning(false);
    if (streamed || kind === 'run') onRunEnded();
    if (streamed && pageIsUnattended()) requestAttention();
  };

  useEffect(() => {
    let alive = true;
    const ctl = new AbortController();
    void (async () => {
      const h = await loadHistory(ctl.signal);
      if (!alive) return;
      setHistory(h ?? emptyTranscript);
      // A run in flight (or the latest one) is replayed, then followed live.
      void follow((onEvent, signal) => attachToRun(slug, onEvent, signal), 'attach');
    })();
    return () => {
      alive = false;
      ctl.abort();
      current.current?.abort();
      live.flush();
      markRunning(slug, client, false);
    };
  }, [slug, stageId]);

  const start = () => {
    const text = feedback.trim();
    setFeedback('');
    live.reset();
    void follow((onEvent, signal) => runStage(slug, text === '' ? null : text, onEvent, signal), 'run');
  };

  const send = () => {
    const text = reply.trim();
    if (text === '') return;
    setReply('');
    live.reset();
    live.note(text);
    void follow((onEvent, signal) => replyInChat(slug, text, onEvent, signal), 'run');
  };

  const past = history ?? emptyTranscript;
  const now = live.state.value;
  const hasTurns = past.blocks.length > 0 || now.blocks.length > 0;
  const lastEnded = !running && hasTurns;

  return (
    <section class="card stack conversation" aria-labelledby="conversation-title">
      <h3 id="conversation-title">Conversation</h3>
      {historyError ? <ErrorNotice error={historyError} title="Earlier runs could not be read" /> : null}
      {history === null && !historyError ? (
        <Skeleton lines={3} label="Loading earlier runs…" />
      ) : !hasTurns && !running ? (
        <p class="muted">No run of this stage yet. Check the inputs and the prompt, then run the stage.</p>
      ) : (
        <>
          <TranscriptView transcript={concat(past, now)} label="Transcript" live={running} />
          {running && now.blocks.length === 0 && (
            <p class="muted" role="status">
              Starting the agent…
            </p>
          )}
        </>
      )}
      <ErrorNotice
        error={runError}
        title={runError instanceof RefusalError && runError.status === 409 ? 'The run did not start' : 'The run stopped'}
      />
      {lastEnded && (
        <div class="stack chat-reply">
          <div class="field">
            <label for="chat-reply">Reply to the agent</label>
            <textarea
              id="chat-reply"
              rows={3}
              value={reply}
              placeholder="Ask a question or ask for a change; the agent continues the same conversation."
              onInput={(e) => setReply((e.currentTarget as HTMLTextAreaElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  send();
                }
              }}
            />
          </div>
          <div class="row">
            <button type="button" disabled={reply.trim() === ''} onClick={send}>
              Send reply
            </button>
          </div>
        </div>
      )}
      <div class="stack run-controls">
        {hasTurns && (
          <div class="field">
            <label for="run-feedback">Feedback for a new run (optional)</label>
            <textarea
              id="run-feedback"
              ref={feedbackRef}
              rows={2}
              value={feedback}
              disabled={running}
              placeholder="What should the agent do differently this time?"
              onInput={(e) => setFeedback((e.currentTarget as HTMLTextAreaElement).value)}
              aria-describedby={p.draftActive ? 'feedback-draft-hint' : undefined}
            />
            {p.draftActive && (
              <div class="hint" id="feedback-draft-hint">
                Your edited prompt is in use, so the run sends it as it stands and leaves this feedback out.
              </div>
            )}
          </div>
        )}
        {blockedReason && !running && <p class="muted">{blockedReason}</p>}
        <div class="row">
          <button type="button" class="primary" disabled={running || blockedReason !== null} onClick={start}>
            {running ? 'Running…' : hasTurns ? 'Run stage again' : 'Run stage'}
          </button>
        </div>
      </div>
    </section>
  );
}
