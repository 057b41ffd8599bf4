import { useEffect, useRef, useState } from 'preact/hooks';
import type { EditorHandle, EditorInputs } from '../editor/codemirror';

interface Props {
  value: string;
  onChange: (text: string) => void;
  /** Accessible name of the text area. */
  label: string;
  /** Operator inputs whose `{{inputs.key}}` placeholders are highlighted and completed. */
  inputs?: EditorInputs[] | null;
  placeholder?: string;
  readOnly?: boolean;
}

/** Fetches and compiles the editor's chunk ahead of the first editor (for example while the first screen idles). */
export function preloadMarkdownEditor(): Promise<unknown> {
  return import('../editor/codemirror');
}

/**
 * The markdown editor. CodeMirror arrives in its own chunk the first time an
 * editor is shown; until then a plain text area with the same name holds the
 * text, so nothing typed is lost and the layout does not move.
 */
export function MarkdownEditor({ value, onChange, label, inputs, placeholder, readOnly }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const handle = useRef<EditorHandle | null>(null);
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  // Texts this editor reported that no render has carried back yet. A render
  // that carries one of them is the editor's own echo, possibly older than
  // what is typed by now: pushing it back would drop the newer keystrokes.
  const emitted = useRef<string[]>([]);
  // What the editor starts with when its chunk arrives: the latest props, not
  // those of the first render (the user may have typed into the stand-in).
  const latest = useRef({ value, inputs });
  latest.current = { value, inputs };
  const standIn = useRef<HTMLTextAreaElement>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let cancelled = false;
    void import('../editor/codemirror').then(({ createEditor }) => {
      if (cancelled || !host.current) return;
      const area = standIn.current;
      const typing = area !== null && document.activeElement === area;
      const caret = area?.selectionStart ?? 0;
      handle.current = createEditor({
        parent: host.current,
        value: latest.current.value,
        label,
        inputs: latest.current.inputs,
        placeholder,
        readOnly,
        onChange: (t) => {
          emitted.current.push(t);
          changeRef.current(t);
        },
      });
      // Someone typing in the stand-in keeps typing, at the same place.
      if (typing) handle.current.focus(caret);
      setReady(true);
    });
    return () => {
      cancelled = true;
      handle.current?.destroy();
      handle.current = null;
    };
    // The editor is made once; value and inputs follow through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const echo = emitted.current.indexOf(value);
    if (echo >= 0) {
      emitted.current.splice(0, echo + 1);
      return;
    }
    emitted.current = [];
    handle.current?.setValue(value);
  }, [value]);
  useEffect(() => handle.current?.setInputs(inputs ?? null), [inputs]);

  return (
    <div class="editor-host" ref={host}>
      {!ready && (
        <textarea
          ref={standIn}
          aria-label={label}
          value={value}
          readOnly={readOnly}
          placeholder={placeholder}
          style={{ border: 'none', minHeight: '160px' }}
          onInput={(e) => onChange((e.currentTarget as HTMLTextAreaElement).value)}
        />
      )}
    </div>
  );
}
