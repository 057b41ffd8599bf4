// Comment threads on a project's deliverables. Every write answers the
// thread or reply as the service stored it; the screens show that answer.
import { path, request } from '@nalto/ui';

export interface Reply {
  id: string;
  parent: string;
  author: string;
  created: string;
  body: string;
}

export type ThreadStatus = 'open' | 'resolved';

export interface Thread {
  id: string;
  status: ThreadStatus;
  stage: string | null;
  file: string | null;
  author: string;
  created: string;
  body: string;
  resolved_at: string | null;
  resolved_by: string | null;
  replies: Reply[];
}

export interface NewThread {
  body: string;
  stage?: string | null;
  file?: string | null;
}

export function listComments(slug: string, signal?: AbortSignal): Promise<Thread[]> {
  return request('GET', path`/api/projects/${slug}/comments`, { signal });
}

export function createComment(slug: string, thread: NewThread): Promise<Thread> {
  return request('POST', path`/api/projects/${slug}/comments`, {
    body: { body: thread.body, stage: thread.stage ?? null, file: thread.file ?? null },
  });
}

export function replyToComment(slug: string, threadId: string, body: string): Promise<Reply> {
  return request('POST', path`/api/projects/${slug}/comments/${threadId}/replies`, { body: { body } });
}

export function setCommentStatus(slug: string, threadId: string, status: ThreadStatus): Promise<Thread> {
  return request('PATCH', path`/api/projects/${slug}/comments/${threadId}`, { body: { status } });
}

export function deleteComment(slug: string, threadId: string): Promise<void> {
  return request('DELETE', path`/api/projects/${slug}/comments/${threadId}`);
}
