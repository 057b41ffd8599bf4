import { render, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { PromptDiff } from './PromptDiff';

describe('PromptDiff', () => {
  it('shows the old line facing the new one, marked for screen readers, and folds the unchanged run', () => {
    const same = Array.from({ length: 12 }, (_, i) => `line ${i + 1}`);
    const before = [...same, 'Review the intake.'].join('\n');
    const after = [...same, 'Review the intake against the checklist.'].join('\n');
    render(<PromptDiff label="Prompt of Review" before={before} after={after} beforeTitle="v1" afterTitle="v2" />);
    const table = screen.getByRole('table', { name: 'Prompt of Review' });
    const rows = within(table).getAllByRole('row');
    const texts = rows.map((r) => r.textContent);
    expect(texts).toContain('9 unchanged lines');
    expect(texts).toContain('13Removed: Review the intake.13Added: Review the intake against the checklist.');
    expect(texts.filter((t) => /^\d+line/.test(t ?? ''))).toHaveLength(3);
  });
});
