import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CreateOptions, EditorHandle } from '../editor/codemirror';

// A stand-in for the CodeMirror chunk: records what the component asks of
// the editor and lets the test type into it.
const made: { options: CreateOptions; setValue: string[]; focusedAt: (number | undefined)[] }[] = [];
let release: () => void = () => {};
let held = Promise.resolve();
vi.mock('../editor/codemirror', async () => {
  await held;
  return {
    createEditor(options: CreateOptions): EditorHandle {
      const rec = { options, setValue: [] as string[], focusedAt: [] as (number | undefined)[] };
      made.push(rec);
      return {
        setValue: (t) => rec.setValue.push(t),
        setInputs: () => {},
        focus: (at) => rec.focusedAt.push(at),
        destroy: () => {},
      };
    },
  };
});

const { MarkdownEditor } = await import('./MarkdownEditor');

afterEach(() => {
  cleanup();
  made.length = 0;
});

async function settle() {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

describe('MarkdownEditor', () => {
  it('does not push its own older text back while the user types ahead of a render', async () => {
    const onChange = vi.fn();
    const view = render(<MarkdownEditor label="Prompt" value="" onChange={onChange} />);
    await settle();
    const editor = made[0];
    // Two keystrokes reach the editor before the page renders the first one.
    editor.options.onChange('a');
    editor.options.onChange('ab');
    view.rerender(<MarkdownEditor label="Prompt" value="a" onChange={onChange} />);
    view.rerender(<MarkdownEditor label="Prompt" value="ab" onChange={onChange} />);
    expect(editor.setValue).toEqual([]);
    // A change from elsewhere (a discard) still reaches the editor.
    view.rerender(<MarkdownEditor label="Prompt" value="saved text" onChange={onChange} />);
    expect(editor.setValue).toEqual(['saved text']);
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(['a', 'ab']);
  });

  it('starts from what was typed into the stand-in and keeps the typist in place', async () => {
    held = new Promise<void>((r) => (release = r));
    vi.resetModules();
    const { MarkdownEditor: Fresh } = await import('./MarkdownEditor');
    const view = render(<Fresh label="Prompt" value="" onChange={() => {}} inputs={[]} />);
    const standIn = view.getByRole('textbox', { name: 'Prompt' }) as HTMLTextAreaElement;
    standIn.focus();
    view.rerender(<Fresh label="Prompt" value="Typed early" onChange={() => {}} inputs={[{ key: 'client' }]} />);
    standIn.setSelectionRange(5, 5);
    release();
    await settle();
    await settle();
    expect(made).toHaveLength(1);
    expect(made[0].options.value).toBe('Typed early');
    expect(made[0].options.inputs).toEqual([{ key: 'client' }]);
    expect(made[0].focusedAt).toEqual([5]);
  });
});
