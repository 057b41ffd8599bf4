// Words for a run's cost and time, shared by the transcript, the project
// page and the usage screen. A figure the agent did not report is left out,
// never shown as 0.
import type { UsageEvent } from '../api/events';

/** "$0.0421", "$12.50": cents for larger sums, four decimals below a dollar. */
export function formatCost(usd: number): string {
  return usd >= 1 ? `$${usd.toFixed(2)}` : `$${usd.toFixed(4)}`;
}

/** "850 ms", "12.0 s", "3 min 20 s", "1 h 05 min". */
export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  const whole = Math.round(s);
  if (whole < 3600) return `${Math.floor(whole / 60)} min ${whole % 60} s`;
  const min = Math.floor(whole / 60);
  return `${Math.floor(min / 60)} h ${String(min % 60).padStart(2, '0')} min`;
}

/** "1,200": thousands grouped, whatever the page's locale. */
export function formatCount(n: number): string {
  return Math.round(n).toLocaleString('en-US');
}

/** One line: "$0.0421 · 12.0 s (API 9.9 s) · 4 turns · 1,200 in, 800 out tokens · 4,500 cache read, 300 cache write". */
export function usageSummary(u: UsageEvent): string {
  const parts: string[] = [];
  if (u.cost_usd !== null) parts.push(formatCost(u.cost_usd));
  if (u.duration_ms !== null)
    parts.push(formatDuration(u.duration_ms) + (u.duration_api_ms !== null ? ` (API ${formatDuration(u.duration_api_ms)})` : ''));
  if (u.num_turns !== null) parts.push(`${formatCount(u.num_turns)} ${u.num_turns === 1 ? 'turn' : 'turns'}`);
  if (u.input_tokens !== null || u.output_tokens !== null)
    parts.push(`${formatCount(u.input_tokens ?? 0)} in, ${formatCount(u.output_tokens ?? 0)} out tokens`);
  if (u.cache_read_tokens || u.cache_write_tokens)
    parts.push(`${formatCount(u.cache_read_tokens ?? 0)} cache read, ${formatCount(u.cache_write_tokens ?? 0)} cache write`);
  return parts.length ? parts.join(' \u00b7 ') : 'no figures reported';
}
