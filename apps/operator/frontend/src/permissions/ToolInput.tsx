import type { PermissionPrompt } from '../api/permissions';

type Input = PermissionPrompt['tool_input'];

/** A text field of the input, when it is one. */
function text(input: Input, key: string): string | null {
  const v = input?.[key];
  return typeof v === 'string' ? v : null;
}

export interface DiffLine {
  sign: ' ' | '-' | '+';
  text: string;
}

/**
 * A line diff of `before` and `after` (longest common subsequence; both are
 * the short strings an edit replaces, so the quadratic table stays small).
 */
export function lineDiff(before: string, after: string): DiffLine[] {
  // An empty text is no line at all (a new file's edit replaces nothing).
  const a = before === '' ? [] : before.split('\n');
  const b = after === '' ? [] : after.split('\n');
  const n = a.length;
  const m = b.length;
  const common: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      common[i][j] = a[i] === b[j] ? common[i + 1][j + 1] + 1 : Math.max(common[i + 1][j], common[i][j + 1]);
    }
  }
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      out.push({ sign: ' ', text: a[i++] });
      j++;
    } else if (i < n && (j === m || common[i + 1][j] >= common[i][j + 1])) {
      // Removed lines before the added ones that replace them.
      out.push({ sign: '-', text: a[i++] });
    } else {
      out.push({ sign: '+', text: b[j++] });
    }
  }
  return out;
}

function Diff({ before, after, label }: { before: string; after: string; label: string }) {
  return (
    <pre class="tool-input diff" aria-label={label}>
      {lineDiff(before, after).map((l, k) => (
        <span key={k} class={l.sign === '+' ? 'diff-add' : l.sign === '-' ? 'diff-del' : undefined}>
          {`${l.sign} ${l.text}\n`}
        </span>
      ))}
    </pre>
  );
}

function Field({ label, children }: { label: string; children: preact.ComponentChildren }) {
  return (
    <div class="field">
      <span class="field-label">{label}</span>
      {children}
    </div>
  );
}

/**
 * What the agent wants to do, in the tool's own terms where the tool is
 * known: a command and its description, a file and the text written or the
 * change made; any other tool's input as indented JSON.
 */
export function ToolInputView({ tool, input }: { tool: string; input: Input }) {
  const command = text(input, 'command');
  const path = text(input, 'file_path') ?? text(input, 'path') ?? text(input, 'notebook_path');
  if (tool === 'Bash' && command !== null) {
    const description = text(input, 'description');
    return (
      <>
        {description && (
          <Field label="What it is for">
            <p>{description}</p>
          </Field>
        )}
        <Field label="The command">
          <pre class="tool-input" aria-label="Command">
            {command}
          </pre>
        </Field>
      </>
    );
  }
  if (tool === 'Write' && path !== null) {
    return (
      <>
        <Field label="The file it writes">
          <p class="mono">{path}</p>
        </Field>
        <Field label="The new text">
          <pre class="tool-input" aria-label="New text">
            {text(input, 'content') ?? ''}
          </pre>
        </Field>
      </>
    );
  }
  if (tool === 'Edit' && path !== null) {
    return (
      <>
        <Field label="The file it changes">
          <p class="mono">{path}</p>
        </Field>
        <Field label={input?.replace_all === true ? 'The change (every occurrence)' : 'The change'}>
          <Diff before={text(input, 'old_string') ?? ''} after={text(input, 'new_string') ?? ''} label="Change" />
        </Field>
      </>
    );
  }
  if (tool === 'MultiEdit' && path !== null && Array.isArray(input?.edits)) {
    const edits = input.edits as Record<string, unknown>[];
    return (
      <>
        <Field label="The file it changes">
          <p class="mono">{path}</p>
        </Field>
        {edits.map((e, k) => (
          <Field key={k} label={`Change ${k + 1} of ${edits.length}`}>
            <Diff
              before={typeof e.old_string === 'string' ? e.old_string : ''}
              after={typeof e.new_string === 'string' ? e.new_string : ''}
              label={`Change ${k + 1}`}
            />
          </Field>
        ))}
      </>
    );
  }
  return (
    <Field label="What it wants to run">
      <pre class="tool-input" aria-label="Tool input">
        {input === null ? '(no input)' : JSON.stringify(input, null, 2)}
      </pre>
    </Field>
  );
}
