import { useEffect, useRef, useState } from 'preact/hooks';
import { Dialog, ErrorNotice, ApiError } from '@nalto/ui';
import { answerPermission, type Decision } from '../api/permissions';
import { promptNote, removePrompt, runningProjects, waitingPrompts } from './store';

/**
 * The oldest waiting permission prompt, as a modal question the user cannot
 * miss; the next one follows when it is answered.
 */
export function PermissionDialog() {
  const prompt = waitingPrompts.value[0];
  const more = waitingPrompts.value.length - 1;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const first = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    setError(null);
    setBusy(false);
    if (prompt) first.current?.focus();
  }, [prompt?.prompt_id]);

  if (!prompt) return null;
  const running = runningProjects.value;

  const answer = async (decision: Decision) => {
    setBusy(true);
    setError(null);
    try {
      await answerPermission(prompt.prompt_id, decision);
      removePrompt(prompt.prompt_id);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) {
        removePrompt(prompt.prompt_id);
        promptNote.value = `The request to use ${prompt.tool} was no longer waiting (answered elsewhere, or the agent stopped waiting).`;
      } else {
        setError(e);
        setBusy(false);
      }
    }
  };

  return (
    <Dialog
      title={`The agent asks to use ${prompt.tool}`}
      open
      alert
      wide
      onClose={() => {
        /* a question that must be answered: Escape does not dismiss it */
      }}
      actions={
        <>
          {more > 0 && <span class="muted spacer">{more} more waiting</span>}
          <button type="button" class="danger" disabled={busy} onClick={() => answer('deny')}>
            Deny
          </button>
          <button type="button" disabled={busy} onClick={() => answer('allow-session')}>
            Allow for this session
          </button>
          <button type="button" class="primary" ref={first} disabled={busy} onClick={() => answer('allow-once')}>
            Allow once
          </button>
        </>
      }
    >
      <p>
        {running.length === 1
          ? `The run of ${running[0].client} (${running[0].slug}) is paused until you answer.`
          : 'A stage run is paused until you answer.'}
      </p>
      {prompt.reason && (
        <div class="field">
          <span class="field-label">Why</span>
          <p>{prompt.reason}</p>
        </div>
      )}
      <div class="field">
        <span class="field-label">What it wants to run</span>
        <pre class="tool-input" aria-label="Tool input">
          {prompt.tool_input === null ? '(no input)' : JSON.stringify(prompt.tool_input, null, 2)}
        </pre>
      </div>
      <ErrorNotice error={error} title="The answer did not reach the service" />
    </Dialog>
  );
}
