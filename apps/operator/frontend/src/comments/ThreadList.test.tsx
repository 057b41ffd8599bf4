import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useGrowingCount, useRevealCount } from './ThreadList';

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

const turn = () =>
  act(() => {
    vi.advanceTimersByTime(0);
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

describe('useRevealCount', () => {
  it('follows fewer and a few more at once, and many more a batch per turn', () =>
    withFakeTimers(async () => {
      const { getByTestId, rerender } = render(<Probe total={30} hook={useRevealCount} />);
      const n = () => Number(getByTestId('n').textContent);
      expect(n()).toBe(30);
      rerender(<Probe total={1} hook={useRevealCount} />);
      expect(n()).toBe(1);
      rerender(<Probe total={8} hook={useRevealCount} />);
      expect(n()).toBe(8);
      rerender(<Probe total={33} hook={useRevealCount} />);
      expect(n()).toBe(8);
      await turn();
      expect(n()).toBe(18);
      await turn();
      await turn();
      expect(n()).toBe(33);
    }));
});
