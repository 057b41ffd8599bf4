// Reads the project list off the page's thread: the answer for a large vault
// is megabytes of JSON (every project carries its workflow's stages), and
// parsing it on the page would freeze typing and scrolling. The page gets
// the rows it shows, without the stages.
import { ApiError } from '@nalto/ui';
import { listProjects } from '../api/projects';
import { toRow, type ProjectRow } from './list';

export type RowsAnswer = { ok: true; rows: ProjectRow[] } | { ok: false; message: string; status: number };

self.onmessage = async () => {
  let answer: RowsAnswer;
  try {
    const rows = (await listProjects()).map((p) => {
      const row = toRow(p);
      return { ...row, project: { ...row.project, stages: p.stages === null ? null : [] } };
    });
    answer = { ok: true, rows };
  } catch (e) {
    answer = { ok: false, message: e instanceof Error ? e.message : String(e), status: e instanceof ApiError ? e.status : 0 };
  }
  (self as unknown as Worker).postMessage(answer);
};
