import { memo } from 'preact/compat';
import { useState } from 'preact/hooks';
import { ConfirmDialog, ErrorNotice, formatDateTime, href } from '@nalto/ui';
import { deleteComment, replyToComment, setCommentStatus, type Reply, type Thread } from '../api/comments';

interface Props {
  slug: string;
  thread: Thread;
  stageName?: string;
  /** Show the file the thread is on, as a link to it (the project-wide list). */
  showFile?: boolean;
  onThread: (t: Thread) => void;
  onReply: (r: Reply) => void;
  onDeleted: (id: string) => void;
}

function firstWords(text: string, n = 8): string {
  const words = text.trim().split(/\s+/);
  return words.slice(0, n).join(' ') + (words.length > n ? '…' : '');
}

/** One comment thread: what was said, by whom and when, its replies, and what can be done with it. */
export const ThreadCard = memo(function ThreadCard({ slug, thread, stageName, showFile, onThread, onReply, onDeleted }: Props) {
  const [replying, setReplying] = useState(false);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const resolved = thread.status === 'resolved';

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const sendReply = () =>
    run(async () => {
      const reply = await replyToComment(slug, thread.id, draft);
      onReply(reply);
      setDraft('');
      setReplying(false);
    });

  return (
    <article
      id={`thread-${thread.id}`}
      tabIndex={-1}
      class={`thread ${thread.status}`}
      aria-label={`Comment by ${thread.author}: ${firstWords(thread.body)}`}
    >
      <div class="thread-head">
        <strong>{thread.author}</strong>
        <time class="muted" dateTime={thread.created}>
          {formatDateTime(thread.created)}
        </time>
        <span class={`badge ${resolved ? 'ok' : 'warn'}`}>{resolved ? 'Resolved' : 'Open'}</span>
        {thread.stage && <span class="badge">{stageName ?? thread.stage}</span>}
        {showFile && thread.file && (
          <a href={href(['projects', slug, 'files', thread.file])} class="mono">
            {thread.file}
          </a>
        )}
      </div>
      <p class="thread-body">{thread.body}</p>
      {resolved && thread.resolved_by && (
        <p class="muted">
          Resolved by {thread.resolved_by}
          {thread.resolved_at && `, ${formatDateTime(thread.resolved_at)}`}
        </p>
      )}
      {thread.replies.length > 0 && (
        <ol class="replies" aria-label="Replies">
          {thread.replies.map((r) => (
            <li key={r.id}>
              <div class="thread-head">
                <strong>{r.author}</strong>
                <time class="muted" dateTime={r.created}>
                  {formatDateTime(r.created)}
                </time>
              </div>
              <p class="reply-body">{r.body}</p>
            </li>
          ))}
        </ol>
      )}
      {replying ? (
        <form
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            void sendReply();
          }}
        >
          <label class="field">
            <span class="field-label">Your reply</span>
            <textarea
              value={draft}
              rows={3}
              maxLength={4000}
              autoFocus
              onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </label>
          <div class="row">
            <button type="submit" class="primary" disabled={busy || draft.trim() === ''}>
              {busy ? 'Sending…' : 'Send reply'}
            </button>
            <button type="button" onClick={() => setReplying(false)}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <div class="thread-actions">
          <button type="button" class="small" onClick={() => setReplying(true)}>
            Reply
          </button>
          <button
            type="button"
            class="small"
            disabled={busy}
            onClick={() =>
              void run(async () => onThread(await setCommentStatus(slug, thread.id, resolved ? 'open' : 'resolved')))
            }
          >
            {resolved ? 'Reopen' : 'Resolve'}
          </button>
          <button type="button" class="small danger" disabled={busy} onClick={() => setConfirmDelete(true)}>
            Delete
          </button>
        </div>
      )}
      <ErrorNotice error={error} />
      {confirmDelete && (
        <ConfirmDialog
          title="Delete this comment?"
          open
          confirmLabel="Delete comment"
          danger
          busy={busy}
          onCancel={() => setConfirmDelete(false)}
          onConfirm={() =>
            void run(async () => {
              await deleteComment(slug, thread.id);
              setConfirmDelete(false);
              onDeleted(thread.id);
            })
          }
        >
          <p>
            The comment by {thread.author}
            {thread.replies.length > 0 && ` and its ${thread.replies.length === 1 ? 'reply' : `${thread.replies.length} replies`}`}{' '}
            will be removed from the project for good.
          </p>
        </ConfirmDialog>
      )}
    </article>
  );
});
