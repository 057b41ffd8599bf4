// The CodeMirror 6 set-up, in its own chunk: screens import it on demand
// through MarkdownEditor so the first screen stays small.
import { autocompletion, type CompletionContext } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { Compartment, EditorState, RangeSetBuilder, StateEffect, StateField } from '@codemirror/state';
import { Decoration, type DecorationSet, EditorView, keymap, placeholder as placeholderExt, ViewPlugin, type ViewUpdate } from '@codemirror/view';
import { completePlaceholder, findPlaceholders } from './placeholders';

export interface EditorInputs {
  key: string;
  label?: string;
}

export interface EditorHandle {
  setValue(text: string): void;
  setInputs(inputs: EditorInputs[] | null): void;
  /** Focuses the editor, with the cursor at `at` when given. */
  focus(at?: number): void;
  destroy(): void;
}

const setInputsEffect = StateEffect.define<EditorInputs[] | null>();
const inputsField = StateField.define<EditorInputs[] | null>({
  create: () => null,
  update: (v, tr) => {
    for (const e of tr.effects) if (e.is(setInputsEffect)) return e.value;
    return v;
  },
});

const known = Decoration.mark({ class: 'cm-placeholder-known' });
const unknown = Decoration.mark({ class: 'cm-placeholder-unknown', attributes: { title: 'No operator input has this key' } });

function decorate(view: EditorView): DecorationSet {
  const inputs = view.state.field(inputsField);
  const builder = new RangeSetBuilder<Decoration>();
  if (!inputs) return builder.finish();
  const keys = inputs.map((i) => i.key);
  for (const { from, to } of view.visibleRanges) {
    const text = view.state.doc.sliceString(from, to);
    for (const s of findPlaceholders(text, keys)) builder.add(from + s.from, from + s.to, s.known ? known : unknown);
  }
  return builder.finish();
}

const placeholderHighlight = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = decorate(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged || u.transactions.some((t) => t.effects.some((e) => e.is(setInputsEffect)))) {
        this.decorations = decorate(u.view);
      }
    }
  },
  { decorations: (v) => v.decorations },
);

function placeholderCompletions(ctx: CompletionContext) {
  const inputs = ctx.state.field(inputsField);
  if (!inputs) return null;
  const doc = ctx.state.doc;
  const line = doc.lineAt(ctx.pos);
  const c = completePlaceholder(line.text, ctx.pos - line.from, inputs);
  if (!c) return null;
  return { from: line.from + c.from, options: c.options, filter: false };
}

export interface CreateOptions {
  parent: HTMLElement;
  value: string;
  label: string;
  onChange: (text: string) => void;
  inputs?: EditorInputs[] | null;
  placeholder?: string;
  readOnly?: boolean;
}

export function createEditor(o: CreateOptions): EditorHandle {
  const readOnly = new Compartment();
  let applying = false;
  const view = new EditorView({
    parent: o.parent,
    state: EditorState.create({
      doc: o.value,
      extensions: [
        history(),
        keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
        markdown(),
        EditorView.lineWrapping,
        inputsField.init(() => o.inputs ?? null),
        placeholderHighlight,
        autocompletion({ override: [placeholderCompletions], activateOnTyping: true }),
        readOnly.of(EditorState.readOnly.of(!!o.readOnly)),
        o.placeholder ? placeholderExt(o.placeholder) : [],
        // tabindex: the scrolling editor's keyboard access, stated for checkers that do not count an editable element as focusable.
        EditorView.contentAttributes.of({ 'aria-label': o.label, 'aria-multiline': 'true', tabindex: '0' }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged && !applying) o.onChange(u.state.doc.toString());
        }),
      ],
    }),
  });
  return {
    setValue(text) {
      if (text === view.state.doc.toString()) return;
      applying = true;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
      applying = false;
    },
    setInputs(inputs) {
      view.dispatch({ effects: setInputsEffect.of(inputs) });
    },
    focus(at) {
      if (at !== undefined) view.dispatch({ selection: { anchor: Math.min(at, view.state.doc.length) } });
      view.focus();
    },
    destroy: () => view.destroy(),
  };
}
