import { signal } from '@preact/signals';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { href } from '@nalto/ui';
import { summariseInput } from '../transcript/model';
import { openPrompt, promptOrigin, waitingCount, waitingPrompts } from './store';

/**
 * The inbox of permission requests, always in the top bar: the count of
 * requests waiting, and on opening the list of them, oldest first, each
 * naming its project and stage, with a link to its run and a button that
 * opens it for an answer.
 */
/** Whether the inbox is open (a shortcut opens it too). */
export const inboxOpen = signal(false);

export function PermissionInbox() {
  const open = inboxOpen.value;
  const setOpen = (v: boolean) => (inboxOpen.value = v);
  const panel = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const n = waitingCount.value;

  // Escape closes the panel from the commit that shows it on (see useCommands).
  useLayoutEffect(() => {
    if (!open) return;
    requestAnimationFrame(() => (panel.current?.querySelector<HTMLElement>('button, a') ?? panel.current)?.focus());
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setOpen(false);
        toggle.current?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  // The name is the visible word and the count in words ("Requests: 1 waiting for you"): read aloud, it starts as seen.
  const waiting = n === 0 ? 'none waiting' : `${n} waiting for you`;
  return (
    <div class="inbox">
      <button
        type="button"
        ref={toggle}
        class={n > 0 ? 'inbox-toggle waiting' : 'inbox-toggle'}
        aria-expanded={open}
        aria-controls="permission-inbox"
        onClick={() => setOpen(!open)}
      >
        <span aria-hidden="true">Requests </span>
        <span class="visually-hidden">Requests: {waiting}</span>
        <span class={n > 0 ? 'badge warn' : 'badge'} aria-hidden="true">
          {n}
        </span>
      </button>
      {open && (
        <div id="permission-inbox" class="inbox-panel card" ref={panel} role="region" aria-label="Waiting requests" tabIndex={-1}>
          {n === 0 ? (
            <p class="muted">Nothing is waiting. When the agent asks to use a tool, the request appears here.</p>
          ) : (
            <ol class="inbox-list">
              {waitingPrompts.value.map((p) => {
                const summary = summariseInput(p.tool_input);
                return (
                  <li key={p.prompt_id}>
                    <div>
                      <strong>{promptOrigin(p)}</strong> asks to use <span class="mono">{p.tool}</span>
                    </div>
                    {summary && <div class="mono muted inbox-summary">{summary}</div>}
                    <div class="row">
                      {p.project && (
                        <a href={href(['projects', p.project])} onClick={() => setOpen(false)}>
                          Open its run
                        </a>
                      )}
                      <span class="spacer" />
                      <button
                        type="button"
                        class="small primary"
                        aria-label={`Answer: ${promptOrigin(p)} asks to use ${p.tool}`}
                        onClick={() => {
                          setOpen(false);
                          openPrompt(p.prompt_id);
                        }}
                      >
                        Answer…
                      </button>
                    </div>
                  </li>
                );
              })}
            </ol>
          )}
        </div>
      )}
    </div>
  );
}
