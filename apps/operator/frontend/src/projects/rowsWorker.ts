// Parses a large project list off the page's thread: the answer for a large
// vault is megabytes of JSON (every project carries its workflow's stages),
// and parsing it on the page would freeze typing and scrolling. The page
// gets the rows it shows, without the stages.
import type { ProjectListItem } from '../api/projects';
import { toRow, type ProjectRow } from './list';

export type RowsAnswer = { ok: true; rows: ProjectRow[] } | { ok: false; message: string };

self.onmessage = (e: MessageEvent<ArrayBuffer>) => {
  let answer: RowsAnswer;
  try {
    const list = JSON.parse(new TextDecoder().decode(e.data)) as ProjectListItem[];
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
