// The project folder: its files, the openers, Word export, the event log
// and the notes file.
import { path, request } from '@nalto/ui';

export interface FileItem {
  name: string;
  /** Bytes. */
  size: number;
  /** Last modification, seconds since the Unix epoch (with a fraction). */
  modified: number;
}

export interface EventRow {
  stamp: string;
  summary: string;
}

export function listFiles(slug: string, signal?: AbortSignal): Promise<FileItem[]> {
  return request('GET', path`/api/projects/${slug}/files`, { signal });
}

/** The file's text (line feeds only). A file that is not UTF-8 text is refused with 415. */
export async function readFile(slug: string, name: string, signal?: AbortSignal): Promise<string> {
  // An empty file arrives as an empty body, which the request layer reads as null.
  const text = await request<string | null>('GET', path`/api/projects/${slug}/files/${name}`, { signal });
  return text ?? '';
}

export function writeFile(slug: string, name: string, content: string): Promise<void> {
  return request('PUT', path`/api/projects/${slug}/files/${name}`, { body: { content } });
}

export function openInObsidian(slug: string, name: string): Promise<void> {
  return request('POST', path`/api/projects/${slug}/files/${name}/open-in-obsidian`);
}

/** Runs the knowledge repository's converter (up to three minutes); answers the written file's name. */
export function exportDocx(slug: string, name: string, signal?: AbortSignal): Promise<{ filename: string }> {
  return request('POST', path`/api/projects/${slug}/files/${name}/export-docx`, { signal });
}

export function openFolder(slug: string): Promise<void> {
  return request('POST', path`/api/projects/${slug}/open-folder`);
}

/** The audit log, newest first. */
export function listEvents(slug: string, signal?: AbortSignal): Promise<EventRow[]> {
  return request('GET', path`/api/projects/${slug}/events`, { signal });
}

export type ActivityKind =
  | 'approval'
  | 'override'
  | 'revert'
  | 'system'
  | 'run'
  | 'permission'
  | 'comment'
  | 'reply'
  | 'resolved'
  | 'notes';

/** One entry of a project's timeline, as the service words it. */
export interface ActivityEntry {
  kind: ActivityKind;
  /** UTC time; null for an earlier run of a stage (its history keeps no time per run). */
  stamp: string | null;
  actor: string | null;
  title: string;
  detail: string | null;
  reason: string | null;
  stage_id: string | null;
}

/** The project's timeline, newest first: audit lines, runs, permission answers, comments and notes. */
export function getActivity(slug: string, signal?: AbortSignal): Promise<ActivityEntry[]> {
  return request('GET', path`/api/projects/${slug}/activity`, { signal });
}

export function appendNotes(slug: string, block: string): Promise<void> {
  return request('POST', path`/api/projects/${slug}/notes/append`, { body: { block } });
}
