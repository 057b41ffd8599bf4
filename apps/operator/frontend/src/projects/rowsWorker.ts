// Reads and parses a large project list off the page's thread: the answer
// for a large vault is megabytes of JSON (every project carries its
// workflow's stages), and reading it on the page would freeze typing and
// scrolling. The page passes the answer's body as it arrives and gets the
// rows it shows, without the stages.
import type { ProjectListItem } from '../api/projects';
import { toRow, type ProjectRow } from './list';

export type RowsAnswer = { ok: true; rows: ProjectRow[] } | { ok: false; message: string };

self.onmessage = async (e: MessageEvent<ReadableStream<Uint8Array>>) => {
  let answer: RowsAnswer;
  try {
    const list = (await new Response(e.data).json()) as ProjectListItem[];
    const rows = list.map((p) => {
      const row = toRow(p);
      return { ...row, project: { ...row.project, stages: p.stages === null ? null : [] } };
    });
    answer = { ok: true, rows };
  } catch (err) {
    answer = { ok: false, message: err instanceof Error ? err.message : String(err) };
  }
  (self as unknown as Worker).postMessage(answer);
};
