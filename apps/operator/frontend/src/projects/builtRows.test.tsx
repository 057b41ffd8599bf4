import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { kRowBatch, kRowsPerFrame, useBuiltRows } from './builtRows';

function Probe({ rows }: { rows: readonly number[] }) {
  const { built, target, more } = useBuiltRows(rows);
  return (
    <button type="button" onClick={more}>
      {built}/{target}
    </button>
  );
}

const numbers = (n: number) => Array.from({ length: n }, (_, i) => i);

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** Lets one frame be painted and the task after it run. */
const frame = () =>
  act(() => {
    vi.advanceTimersByTime(20);
  });

describe('useBuiltRows', () => {
  it('builds a frame of rows at once, then one more per painted frame up to a batch', async () => {
    vi.useFakeTimers();
    const { getByRole } = render(<Probe rows={numbers(1000)} />);
    const shown = () => getByRole('button').textContent;
    expect(shown()).toBe(`${kRowsPerFrame}/${kRowBatch}`);
    await frame();
    expect(shown()).toBe(`${2 * kRowsPerFrame}/${kRowBatch}`);
    for (let i = 0; i < 20; i++) await frame();
    expect(shown()).toBe(`${kRowBatch}/${kRowBatch}`);

    // "Show more" keeps what is built and grows towards the next batch.
    fireEvent.click(getByRole('button'));
    expect(shown()).toBe(`${kRowBatch}/${2 * kRowBatch}`);
    await frame();
    expect(shown()).toBe(`${kRowBatch + kRowsPerFrame}/${2 * kRowBatch}`);
  });

  it('starts again from one frame of rows, and a batch, when the rows change', async () => {
    vi.useFakeTimers();
    const all = numbers(1000);
    const { getByRole, rerender } = render(<Probe rows={all} />);
    const shown = () => getByRole('button').textContent;
    for (let i = 0; i < 20; i++) await frame();
    fireEvent.click(getByRole('button'));
    for (let i = 0; i < 20; i++) await frame();
    expect(shown()).toBe(`${2 * kRowBatch}/${2 * kRowBatch}`);

    rerender(<Probe rows={all.slice(0, 3)} />);
    expect(shown()).toBe('3/3');
    rerender(<Probe rows={all.slice()} />);
    expect(shown()).toBe(`${kRowsPerFrame}/${kRowBatch}`);
  });
});
