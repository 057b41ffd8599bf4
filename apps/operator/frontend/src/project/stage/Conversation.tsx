import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ErrorNotice, RefusalError, Skeleton, requestAttention } from '@nalto/ui';
import type { StreamEvent } from '../../api/events';
import { attachToRun, getStageHistory, replyInChat, runStage } from '../../api/projects';
import { checkProject } from '../../notifications/attention';
import { markRunning, pageIsUnattended } from '../../permissions/store';
import { LiveTranscript } from '../../transcript/live';
import { applyEvents, concat, emptyTranscript, lastUsage, type Transcript } from '../../transcript/model';
import { usageSummary } from '../../transcript/usage';
import { TranscriptView } from '../../transcript/TranscriptView';
import type { StageStore } from './store';

type Starter = (onEvent: (e: StreamEvent) => void, signal: AbortSignal) => Promise<unknown>;

interface Props {
  slug: string;
  client: string;
  stageId: string;
  /** The stage's screen state: the conversation keeps its run state there and gives it the start of a run. */
  store: StageStore;
  /** A prompt draft is held for this stage: runs send it and ignore feedback. */
  draftActive: boolean;
  /** After a run ends (the project's last event, outputs and the prompt may have changed). */
  onRunEnded: () => void;
  /** A run of the history to open at (a search result's). */
  revealRun?: number | null;
}

/**
 * The current stage's conversation: its history, the live run (re-attached
 * when the page opens during one), the run button with optional feedback,
 * and the chat reply under a finished turn.
 */
export function Conversation(p: Props) {
  const { slug, client, stageId, store, onRunEnded } = p;
  const live = useMemo(() => new LiveTranscript(), []);
  const [history, setHistoryState] = useState<Transcript | null>(null);
  const historyRef = useRef<Transcript | null>(null);
  const setHistory = (t: Transcript) => {
    historyRef.current = t;
    setHistoryState(t);
  };
  const [historyError, setHistoryError] = useState<unknown>(null);
  const running = store.running.value;
  const setRunning = (on: boolean) => {
    store.running.value = on;
    store.runStartedAt.value = on ? Date.now() : null;
    if (!on) store.stopping.value = false;
  };
  const [runError, setRunError] = useState<unknown>(null);
  const feedback = store.feedback.value;
  const setFeedback = (text: string) => (store.feedback.value = text);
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
    // How the run this page started ended, for the desktop notification (an
    // attach replays runs that may have ended long before: those tell
    // nothing new).
    let ended: StreamEvent | null = null;
    const sawOpen = kind === 'run';
    const begin = () => {
      setRunning(true);
      store.stopped.value = false;
      markRunning(slug, client, true);
    };
    // A new run is under way at once; an attach only once the service has a run to replay.
    if (kind === 'run') begin();
    try {
      await start((e) => {
        if (!streamed && kind === 'attach') begin();
        streamed = true;
        if (e.type === 'turn_complete' || e.type === 'turn_failed') ended = e;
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
    // The desktop notification of the run's end (a gate's with its verdict),
    // told once however many of this page's paths see it.
    if (ended && sawOpen) void checkProject(slug);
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
    const text = store.feedback.value.trim();
    setFeedback('');
    live.reset();
    void follow((onEvent, signal) => runStage(slug, text === '' ? null : text, onEvent, signal), 'run');
  };
  store.actions.start = start;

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
  const lastFigures = lastUsage(now) ?? lastUsage(past);
  useEffect(() => {
    store.hasTurns.value = hasTurns;
  }, [hasTurns]);

  return (
    <section class="card stack conversation" aria-labelledby="conversation-title">
      <header class="row">
        <h3 id="conversation-title" class="spacer">
          Conversation
        </h3>
        {lastFigures && (
          <span class="muted" aria-label="Last run's cost and time">
            Last run: {usageSummary(lastFigures)}
          </span>
        )}
      </header>
      {historyError ? <ErrorNotice error={historyError} title="Earlier runs could not be read" /> : null}
      {history === null && !historyError ? (
        <Skeleton lines={3} label="Loading earlier runs…" />
      ) : !hasTurns && !running ? (
        <p class="muted">No run of this stage yet. Check the inputs and the prompt, then run the stage.</p>
      ) : (
        <>
          <TranscriptView transcript={concat(past, now)} label="Transcript" live={running} revealRun={p.revealRun} />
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
            <div class="hint">Used by the next run: "Run stage again" in the bar at the top.</div>
          </div>
        )}
      </div>
    </section>
  );
}
