import { useEffect, useState } from 'preact/hooks';
import { Dialog, ErrorNotice, ApiError, href, useCommands } from '@nalto/ui';
import { answerPermission, type Decision } from '../api/permissions';
import { ToolInputView } from './ToolInput';
import { deferPrompt, dialogPrompt, promptNote, promptOrigin, removePrompt, waitingPrompts } from './store';

/**
 * The prompt to answer now (see dialogPrompt: one opened from the inbox, or
 * the oldest of the project whose page is shown), as a modal question. The
 * dialog itself has the focus when it opens, so a stray Enter answers
 * nothing; "Answer later" (or Escape) puts it back into the inbox.
 */
export function PermissionDialog() {
  const prompt = dialogPrompt.value;
  if (!prompt) return null;
  // A new dialog per prompt: each one opens with the focus on itself.
  return <PromptDialog key={prompt.prompt_id} />;
}

/** The command of a Bash request, when it has one. */
function bashCommand(tool: string, input: Record<string, unknown> | null): string | null {
  if (tool !== 'Bash' || !input || typeof input.command !== 'string') return null;
  return input.command.trim() === '' ? null : input.command;
}

/** Whether a command chains, substitutes or redirects: no project rule ever covers such a command. */
export function joinsCommands(command: string): boolean {
  return /[;&|`<>\n\r]|\$\(/.test(command);
}

function PromptDialog() {
  const prompt = dialogPrompt.value!;
  const more = waitingPrompts.value.length - 1;
  const command = bashCommand(prompt.tool, prompt.tool_input);
  const [prefix, setPrefix] = useState(command?.trim() ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    setError(null);
    setBusy(false);
  }, [prompt.prompt_id]);

  const answer = async (decision: Decision) => {
    setBusy(true);
    setError(null);
    try {
      await answerPermission(prompt.prompt_id, decision, command !== null ? prefix : undefined);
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
  const later = () => deferPrompt(prompt.prompt_id);
  // Answered from the keyboard too; the keys work while this dialog is open.
  useCommands(
    () => [
      { id: 'permission.allow-once', title: 'Allow once', group: 'Permission request', shortcut: 'Y', inDialogs: true, disabled: busy ? 'Answering…' : null, run: () => void answer('allow-once') },
      { id: 'permission.deny', title: 'Deny', group: 'Permission request', shortcut: 'D', inDialogs: true, disabled: busy ? 'Answering…' : null, run: () => void answer('deny') },
    ],
    [prompt.prompt_id, busy],
  );

  return (
    <Dialog
      title={`The agent asks to use ${prompt.tool}`}
      open
      alert
      wide
      focusSelf
      onClose={later}
      actions={
        <>
          {more > 0 && <span class="muted spacer">{more} more waiting</span>}
          <button type="button" disabled={busy} onClick={later}>
            Answer later
          </button>
          <button type="button" class="danger" disabled={busy} onClick={() => answer('deny')} aria-keyshortcuts="D" title="Shortcut: D">
            Deny
          </button>
          <button
            type="button"
            disabled={busy || (command !== null && prefix.trim() === '') || !prompt.project}
            title={prompt.project ? undefined : 'This request does not say which project it comes from'}
            onClick={() => answer('allow-project')}
          >
            Always allow in this project
          </button>
          <button type="button" disabled={busy} onClick={() => answer('allow-session')}>
            Allow for this run
          </button>
          <button type="button" class="primary" disabled={busy} onClick={() => answer('allow-once')} aria-keyshortcuts="Y" title="Shortcut: Y">
            Allow once
          </button>
        </>
      }
    >
      <p>
        <strong>{promptOrigin(prompt)}</strong>: the run is paused until you answer.{' '}
        {prompt.project && <a href={href(['projects', prompt.project])}>Open its run</a>}
      </p>
      {prompt.reason && (
        <div class="field">
          <span class="field-label">Why</span>
          <p>{prompt.reason}</p>
        </div>
      )}
      <ToolInputView tool={prompt.tool} input={prompt.tool_input} />
      <p class="muted">
        {command !== null
          ? '\u201cAllow for this run\u201d allows this exact command again until the run ends. '
          : `\u201cAllow for this run\u201d allows ${prompt.tool} again until the run ends. `}
        {command !== null
          ? '\u201cAlways allow in this project\u201d keeps a rule for the commands that start as below; you can revoke it on the project\u2019s Allowed tools tab.'
          : `\u201cAlways allow in this project\u201d keeps a rule for ${prompt.tool}; you can revoke it on the project\u2019s Allowed tools tab.`}
      </p>
      {command !== null && (
        <div class="field">
          <label class="field-label" for="allow-prefix">
            Always allow what starts with
          </label>
          <input
            id="allow-prefix"
            class="mono"
            value={prefix}
            disabled={busy}
            onInput={(e) => setPrefix((e.target as HTMLInputElement).value)}
          />
          {joinsCommands(command) && (
            <p class="muted">
              This command joins several commands (with ; &amp;&amp; | or similar). A project rule never covers such a
              command, so it will be asked again.
            </p>
          )}
        </div>
      )}
      <ErrorNotice error={error} title="The answer did not reach the service" />
    </Dialog>
  );
}
