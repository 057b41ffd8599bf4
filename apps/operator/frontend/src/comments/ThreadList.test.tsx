import { act, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { useGrowingCount } from './ThreadList';

function Probe({ total }: { total: number }) {
  return <span data-testid="n">{useGrowingCount(total, 10)}</span>;
}

describe('useGrowingCount', () => {
  it('builds a long list a batch per turn, then shows a new item at once', async () => {
    vi.useFakeTimers();
    try {
      const { getByTestId, rerender } = render(<Probe total={25} />);
      const n = () => Number(getByTestId('n').textContent);
      expect(n()).toBe(10);
      await act(() => {
        vi.advanceTimersByTime(0);
      });
      expect(n()).toBe(20);
      await act(() => {
        vi.advanceTimersByTime(0);
      });
      expect(n()).toBe(25);
      rerender(<Probe total={26} />);
      expect(n()).toBe(26);
      rerender(<Probe total={24} />);
      expect(n()).toBe(24);
    } finally {
      vi.useRealTimers();
    }
  });
});
