import { signal } from '@preact/signals';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { describeError } from '../api/http';
import { searchable, searchStatus, searchVault, type Highlight, type SearchAnswer, type SearchResult } from '../api/search';
import { commandForKey, commands, filterCommands, registerCommands, type Command } from './commands';

/** Whether the palette is open; a button elsewhere may open it. */
export const paletteOpen = signal(false);
/** Whether the sheet of keyboard shortcuts is open. */
export const helpOpen = signal(false);

const kResultsPerKind = 5;

/** A text with its highlighted stretches marked. */
export function Highlighted({ text, ranges }: { text: string; ranges: Highlight[] }) {
  const parts = [];
  let at = 0;
  for (const [from, to] of ranges) {
    if (from < at || to > text.length) continue;
    if (from > at) parts.push(text.slice(at, from));
    parts.push(<mark key={from}>{text.slice(from, to)}</mark>);
    at = to;
  }
  parts.push(text.slice(at));
  return <>{parts}</>;
}

type Item = { kind: 'command'; command: Command } | { kind: 'result'; result: SearchResult; heading: string };

interface PaletteProps {
  /** Opens the place a search result names (the app knows its screens). */
  onOpenResult: (result: SearchResult) => void;
  /** What the search looks through, for the field's hint: "projects, files, comments…". */
  searchScope: string;
}

/**
 * The command palette: every command on offer now and, as the user types,
 * the vault's search results. Arrow keys choose, Enter runs or opens,
 * Escape closes.
 */
export function CommandPalette({ onOpenResult, searchScope }: PaletteProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const listId = useId();
  const titleId = useId();
  const [query, setQuery] = useState('');
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [active, setActive] = useState(0);
  const [note, setNote] = useState<string | null>(null);
  const open = paletteOpen.value;

  // In the render's own commit, as the Dialog does (see there).
  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      setQuery('');
      setAnswer(null);
      setError(null);
      setNote(null);
      setActive(0);
      d.showModal();
      inputRef.current?.focus();
      // The index is built on first need: opening the palette is that need.
      searchStatus().catch(() => undefined);
    }
    if (!open && d.open) d.close();
  }, [open]);

  useEffect(() => {
    if (!open || !searchable(query)) {
      setAnswer(null);
      setSearching(false);
      setError(null);
      return;
    }
    const ctl = new AbortController();
    setSearching(true);
    searchVault(query, { limit: kResultsPerKind, signal: ctl.signal }).then(
      (a) => {
        setAnswer(a);
        setError(null);
        setSearching(false);
      },
      (e) => {
        if ((e as Error)?.name === 'AbortError') return;
        setError(e);
        setSearching(false);
      },
    );
    return () => ctl.abort();
  }, [query, open]);

  const shownCommands = filterCommands(commands.value, query);
  const items: Item[] = [
    ...shownCommands.map((command) => ({ kind: 'command' as const, command })),
    ...(answer?.groups ?? []).flatMap((g) => g.results.map((result) => ({ kind: 'result' as const, result, heading: g.heading }))),
  ];
  const current = Math.min(active, Math.max(items.length - 1, 0));

  const close = () => (paletteOpen.value = false);
  const activate = (item: Item | undefined) => {
    if (!item) return;
    if (item.kind === 'command') {
      if (item.command.disabled) {
        setNote(`${item.command.title}: ${item.command.disabled}`);
        return;
      }
      close();
      item.command.run();
    } else {
      close();
      onOpenResult(item.result);
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = items.length;
      if (n > 0) setActive((current + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      activate(items[current]);
    } else if (e.key === 'Home' && e.ctrlKey) {
      setActive(0);
    }
  };

  useEffect(() => {
    document.getElementById(`${listId}-${current}`)?.scrollIntoView({ block: 'nearest' });
  }, [current, listId]);

  let index = -1;
  let lastHeading = '';
  const rows = items.map((item) => {
    index += 1;
    const i = index;
    const heading = item.kind === 'command' ? item.command.group : item.heading;
    const head = heading !== lastHeading ? heading : null;
    lastHeading = heading;
    return (
      <>
        {head && (
          <li role="presentation" class="palette-heading" key={`h-${i}`}>
            {head}
            {item.kind === 'result' && <ResultCount answer={answer} heading={head} />}
          </li>
        )}
        <li
          key={`o-${i}`}
          id={`${listId}-${i}`}
          role="option"
          aria-selected={i === current}
          aria-disabled={item.kind === 'command' && item.command.disabled ? true : undefined}
          class={`palette-option${i === current ? ' active' : ''}`}
          onMouseMove={() => i !== current && setActive(i)}
          onClick={() => activate(item)}
        >
          {item.kind === 'command' ? <CommandRow command={item.command} /> : <ResultRow result={item.result} />}
        </li>
      </>
    );
  });

  let status: string;
  if (error) status = describeError(error);
  else if (searching) status = 'Searching…';
  else if (answer && answer.groups.length === 0) status = `Nothing in ${searchScope} matches “${query.trim()}”.`;
  else if (!searchable(query)) status = `Type to find a command, or words to search ${searchScope}.`;
  else status = `${items.length} ${items.length === 1 ? 'choice' : 'choices'}. Arrow keys choose, Enter opens.`;

  return (
    <dialog
      ref={ref}
      class="palette"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        close();
      }}
      onClick={(e) => {
        if (e.target === ref.current) close();
      }}
    >
      {open && (
        <div class="palette-body">
          <h2 id={titleId} class="visually-hidden">
            Command palette
          </h2>
          <input
            ref={inputRef}
            class="palette-input"
            type="text"
            role="combobox"
            aria-label="Command or search"
            aria-expanded={items.length > 0}
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={items.length > 0 ? `${listId}-${current}` : undefined}
            placeholder={`Type a command, or words to search ${searchScope}`}
            value={query}
            spellcheck={false}
            autoComplete="off"
            onInput={(e) => {
              setQuery((e.currentTarget as HTMLInputElement).value);
              setActive(0);
              setNote(null);
            }}
            onKeyDown={onKeyDown}
          />
          <p class={`palette-status${error ? ' error' : ''} muted`} role="status">
            {note ?? status}
          </p>
          <ul id={listId} role="listbox" aria-label="Commands and results" class="palette-list">
            {rows}
          </ul>
        </div>
      )}
    </dialog>
  );
}

function ResultCount({ answer, heading }: { answer: SearchAnswer | null; heading: string }) {
  const group = answer?.groups.find((g) => g.heading === heading);
  if (!group || group.total <= group.results.length) return null;
  return <span class="muted"> · {group.results.length} of {group.total}</span>;
}

function CommandRow({ command }: { command: Command }) {
  return (
    <span class="palette-row">
      <span class="palette-title">{command.title}</span>
      {command.disabled && <span class="muted palette-why">{command.disabled}</span>}
      <span class="spacer" />
      {command.shortcut && <Keys shortcut={command.shortcut} />}
    </span>
  );
}

function ResultRow({ result }: { result: SearchResult }) {
  return (
    <span class="palette-result">
      <span class="palette-row">
        <span class="palette-title">
          {result.title ? <Highlighted text={result.title} ranges={result.title_highlights} /> : result.label}
        </span>
        <span class="muted palette-where">{describeTarget(result)}</span>
      </span>
      {result.snippet && (
        <span class="palette-snippet muted">
          <Highlighted text={result.snippet} ranges={result.highlights} />
        </span>
      )}
    </span>
  );
}

/**
 * Where a result lies, in a few words beside its title, each said once:
 * "Acme Ltd · line 4" for a file, "Globex Corp" for a comment, "acme" for a
 * project (whose title is its client already).
 */
export function describeTarget(result: SearchResult): string {
  const t = result.target;
  const shown = result.title || result.label;
  const id = String(t.project ?? t.workflow ?? '');
  const owner = result.owner || id;
  const parts = [owner !== shown ? owner : id !== shown ? id : ''];
  if (result.title && result.label && result.label !== result.title) parts.push(result.label);
  if (t.line !== undefined) parts.push(`line ${t.line}`);
  return parts.filter(Boolean).join(' · ');
}

/** A shortcut as keys: "Ctrl+Shift+P" as three <kbd>. */
export function Keys({ shortcut }: { shortcut: string }) {
  const keys = shortcut === '+' ? ['+'] : shortcut.split('+');
  return (
    <span class="keys" aria-label={`Shortcut ${shortcut}`}>
      {keys.map((k, i) => (
        <kbd key={i}>{k}</kbd>
      ))}
    </span>
  );
}

/** The shortcuts on offer now, by group. */
export function HelpSheet() {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const open = helpOpen.value;
  // Closed in the render's own commit: until then the sheet, though empty,
  // would still be a modal dialog and hold the keys (the inbox's I pressed
  // right after Escape was lost so).
  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  const groups = new Map<string, Command[]>();
  for (const c of commands.value) {
    if (!c.shortcut) continue;
    groups.set(c.group, [...(groups.get(c.group) ?? []), c]);
  }
  return (
    <dialog
      ref={ref}
      class="help-sheet"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        helpOpen.value = false;
      }}
    >
      {open && (
        <div class="dialog-body">
          <h2 id={titleId}>Keyboard shortcuts</h2>
          <p class="muted">
            Shortcuts of single keys work when you are not typing in a field. What this screen offers now is listed; the
            rest appears where it can be used.
          </p>
          <div class="help-groups">
            {[...groups.entries()].map(([group, list]) => (
              <section key={group} aria-label={group}>
                <h3>{group}</h3>
                <dl class="help-list">
                  {list.map((c) => (
                    <div key={c.id} class="help-row">
                      <dt>{c.title}</dt>
                      <dd>
                        <Keys shortcut={c.shortcut!} />
                        {c.altShortcuts?.map((s) => (
                          <>
                            {' or '}
                            <Keys key={s} shortcut={s} />
                          </>
                        ))}
                      </dd>
                    </div>
                  ))}
                </dl>
              </section>
            ))}
          </div>
          <div class="dialog-actions">
            <button type="button" autoFocus onClick={() => (helpOpen.value = false)}>
              Close
            </button>
          </div>
        </div>
      )}
    </dialog>
  );
}

/**
 * The keyboard layer of an app: the palette, the help sheet, and the one
 * key handler that fires the shortcut of a command on offer (never while
 * the user types in a field, unless the command says so, and never while
 * another dialog is open).
 */
export function KeyboardLayer(props: PaletteProps) {
  useEffect(() => {
    const builtins: Command[] = [
      {
        id: 'palette.open',
        title: 'Open the command palette',
        group: 'General',
        shortcut: 'Ctrl+K',
        altShortcuts: ['Ctrl+Shift+P'],
        inFields: true,
        keywords: 'search find',
        run: () => (paletteOpen.value = true),
      },
      {
        id: 'help.open',
        title: 'Show keyboard shortcuts',
        group: 'General',
        shortcut: '?',
        keywords: 'help keys',
        run: () => (helpOpen.value = true),
      },
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      // The palette and the help sheet have the keys to themselves (told by
      // their signals, which change with the key that opens or closes them);
      // another dialog lets through only the commands that answer it.
      if (paletteOpen.value || helpOpen.value) return;
      const other = document.querySelector('dialog[open]:not(.palette):not(.help-sheet)') !== null;
      const command = commandForKey(e, commands.value, other);
      if (!command) return;
      e.preventDefault();
      if (command.disabled) return;
      command.run();
    };
    window.addEventListener('keydown', onKey);
    const unregister = registerCommands(builtins);
    return () => {
      window.removeEventListener('keydown', onKey);
      unregister();
    };
  }, []);
  return (
    <>
      <CommandPalette {...props} />
      <HelpSheet />
    </>
  );
}
