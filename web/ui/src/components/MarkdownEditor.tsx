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
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let cancelled = false;
    void import('../editor/codemirror').then(({ createEditor }) => {
      if (cancelled || !host.current) return;
      handle.current = createEditor({
        parent: host.current,
        value,
        label,
        inputs,
        placeholder,
        readOnly,
        onChange: (t) => {
          emitted.current.push(t);
          changeRef.current(t);
        },
      });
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
