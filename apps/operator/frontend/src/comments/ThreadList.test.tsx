import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useGrowingCount, useRevealed } from './ThreadList';

function Probe({ total, hook }: { total: number; hook: (total: number, batch: number) => number }) {
  return <span data-testid="n">{hook(total, 10)}</span>;
}

async function withFakeTimers(work: () => Promise<void>) {
  vi.useFakeTimers();
  try {
    await work();
  } finally {
    vi.useRealTimers();
  }
}

afterEach(cleanup);

/** One painted frame and the task after it. */
const turn = () =>
  act(() => {
    vi.advanceTimersByTime(20);
  });

describe('useGrowingCount', () => {
  it('builds a long list a batch per turn, then shows a new item at once', () =>
    withFakeTimers(async () => {
      const { getByTestId, rerender } = render(<Probe total={25} hook={useGrowingCount} />);
      const n = () => Number(getByTestId('n').textContent);
      expect(n()).toBe(10);
      await turn();
      expect(n()).toBe(20);
      await turn();
      expect(n()).toBe(25);
      rerender(<Probe total={26} hook={useGrowingCount} />);
      expect(n()).toBe(26);
      rerender(<Probe total={24} hook={useGrowingCount} />);
      expect(n()).toBe(24);
    }));

  it('grows a list that arrives after mounting empty the same way', () =>
    withFakeTimers(async () => {
      const { getByTestId, rerender } = render(<Probe total={0} hook={useGrowingCount} />);
      const n = () => Number(getByTestId('n').textContent);
      expect(n()).toBe(0);
      rerender(<Probe total={25} hook={useGrowingCount} />);
      expect(n()).toBe(10);
      await turn();
      await turn();
      expect(n()).toBe(25);
      rerender(<Probe total={26} hook={useGrowingCount} />);
      expect(n()).toBe(26);
    }));
});

function Shown({ ids }: { ids: string[] }) {
  return <span data-testid="shown">{[...useRevealed(ids, 10)].sort().join(',')}</span>;
}

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `t${String(from + i).padStart(2, '0')}`);

describe('useRevealed', () => {
  it('keeps shown items, shows a few new ones at once and many a batch per turn', () =>
    withFakeTimers(async () => {
      const { getByTestId, rerender } = render(<Shown ids={range(0, 30)} />);
      const shown = () => getByTestId('shown').textContent!.split(',').filter(Boolean);
      expect(shown()).toEqual(range(0, 30));
      rerender(<Shown ids={['t05']} />);
      expect(shown()).toEqual(['t05']);
      rerender(<Shown ids={['t03', 't05', 't07']} />);
      expect(shown()).toEqual(['t03', 't05', 't07']);
      // A filter cleared: what is shown stays, the rest follows ten per turn, in list order.
      rerender(<Shown ids={range(0, 30)} />);
      expect(shown()).toEqual(range(0, 13));
      await turn();
      expect(shown()).toEqual(range(0, 23));
      await turn();
      await turn();
      expect(shown()).toEqual(range(0, 30));
    }));
});
