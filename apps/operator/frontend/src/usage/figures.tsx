import type { UsageFigures } from '../api/usage';
import { formatCost, formatCount, formatDuration } from '../transcript/usage';

/** The runs of a sum in words, runs without a result named apart: "3 runs (1 stopped, 1 without a result)". */
export function runsWords(f: UsageFigures): string {
  const apart: string[] = [];
  if (f.runs_stopped) apart.push(`${f.runs_stopped} stopped`);
  if (f.runs_failed) apart.push(`${f.runs_failed} ended without a result`);
  return `${f.runs} ${f.runs === 1 ? 'run' : 'runs'}${apart.length ? ` (${apart.join(', ')})` : ''}`;
}

/** The column heads of a figures table, after its own first columns. */
export function FigureHeads() {
  return (
    <>
      <th scope="col">Runs</th>
      <th scope="col">Cost</th>
      <th scope="col">Time (API)</th>
      <th scope="col">Turns</th>
      <th scope="col">Tokens in / out</th>
      <th scope="col">Cache read / write</th>
    </>
  );
}

/** The cells of one sum; sums count only the runs that reported figures. */
export function FigureCells({ f }: { f: UsageFigures }) {
  return (
    <>
      <td>{runsWords(f)}</td>
      <td class="num">{f.runs_with_result ? formatCost(f.cost_usd) : '\u2014'}</td>
      <td class="num">
        {f.runs_with_result ? `${formatDuration(f.duration_ms)} (${formatDuration(f.duration_api_ms)})` : '\u2014'}
      </td>
      <td class="num">{f.runs_with_result ? formatCount(f.num_turns) : '\u2014'}</td>
      <td class="num">
        {f.runs_with_result ? `${formatCount(f.input_tokens)} / ${formatCount(f.output_tokens)}` : '\u2014'}
      </td>
      <td class="num">
        {f.runs_with_result ? `${formatCount(f.cache_read_tokens)} / ${formatCount(f.cache_write_tokens)}` : '\u2014'}
      </td>
    </>
  );
}
