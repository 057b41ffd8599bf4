import { describe, expect, it } from 'vitest';
import type { UsageEvent } from '../api/events';
import { formatCost, formatDuration, usageSummary } from './usage';

const none: UsageEvent = {
  type: 'usage',
  cost_usd: null,
  duration_ms: null,
  duration_api_ms: null,
  num_turns: null,
  input_tokens: null,
  output_tokens: null,
  cache_read_tokens: null,
  cache_write_tokens: null,
};

describe('usage words', () => {
  it.each([
    [0, '$0.0000'],
    [0.0421, '$0.0421'],
    [12.5, '$12.50'],
  ])('cost %s', (usd, words) => expect(formatCost(usd)).toBe(words));

  it.each([
    [850, '850 ms'],
    [12034, '12.0 s'],
    [200_000, '3 min 20 s'],
    [3_900_000, '1 h 05 min'],
  ])('duration %s', (ms, words) => expect(formatDuration(ms)).toBe(words));

  it.each<[Partial<UsageEvent>, string]>([
    [{}, 'no figures reported'],
    [{ cost_usd: 0 }, '$0.0000'],
    [
      { cost_usd: 0.0421, duration_ms: 12034, duration_api_ms: 9876, num_turns: 4, input_tokens: 1200, output_tokens: 800, cache_read_tokens: 4500, cache_write_tokens: 300 },
      '$0.0421 \u00b7 12.0 s (API 9.9 s) \u00b7 4 turns \u00b7 1,200 in, 800 out tokens \u00b7 4,500 cache read, 300 cache write',
    ],
    [{ num_turns: 1, duration_ms: 500 }, '500 ms \u00b7 1 turn'],
  ])('summary of %j', (figures, words) => expect(usageSummary({ ...none, ...figures })).toBe(words));
});
