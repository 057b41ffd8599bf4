// How many rows of a long project table are in the page.
import { useEffect, useState } from 'preact/hooks';
import { afterPaint } from '../paint';

/**
 * Rows shown at first, and added per "Show more": a thousand rows in the
 * page would cost every frame its layout and paint (the filter finds the rest).
 */
export const kRowBatch = 100;
/**
 * Rows built per frame on the way there: the first screenful at once, the
 * rest in the frames after it, so that no frame lays out a hundred rows of
 * both tables (their text is shaped for the first time then).
 */
export const kRowsPerFrame = 20;

export interface BuiltRows {
  /** Rows in the page now. */
  built: number;
  /** Rows the table shows once built: a batch, or more after "Show more". */
  target: number;
  more: () => void;
}

/**
 * How many of `rows` the table holds: up to a batch, more per "Show more",
 * built a frame's worth at a time. New rows (the filter changed) start again
 * from one batch, in this very render.
 */
export function useBuiltRows(rows: readonly unknown[]): BuiltRows {
  const [view, setView] = useState({ rows, limit: kRowBatch, built: kRowsPerFrame });
  const fresh = view.rows !== rows;
  const limit = fresh ? kRowBatch : view.limit;
  const target = Math.min(rows.length, limit);
  const built = Math.min(target, fresh ? kRowsPerFrame : view.built);
  useEffect(() => {
    if (built >= target) return;
    return afterPaint(() => setView({ rows, limit, built: built + kRowsPerFrame }));
  }, [rows, limit, built, target]);
  return { built, target, more: () => setView({ rows, limit: limit + kRowBatch, built }) };
}
