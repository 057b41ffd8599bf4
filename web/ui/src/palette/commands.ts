// The commands a screen offers, for the command palette, the help sheet and
// the keyboard. A screen registers what it can do now (with useCommands);
// the list is the union of what the mounted screens registered, in the
// order they registered it.
import { computed, signal } from '@preact/signals';
import { useLayoutEffect } from 'preact/hooks';

export interface Command {
  id: string;
  title: string;
  /** The heading it is listed under: "Stage", "Go to", "Permission request"... */
  group: string;
  /** The keys, as shown and as matched: "R", "Shift+R", "Ctrl+S", "?". */
  shortcut?: string;
  /** Other keys that do the same ("Ctrl+Shift+P" beside "Ctrl+K"). */
  altShortcuts?: string[];
  /** Fires even while the user types in a field (Ctrl+S, the palette itself). */
  inFields?: boolean;
  /** Fires while a dialog other than the palette is open (the dialog's own answers). */
  inDialogs?: boolean;
  /** Why it cannot be done now; the palette shows it instead of running. */
  disabled?: string | null;
  /** More words that find it in the palette. */
  keywords?: string;
  run: () => void;
}

const registered = signal<{ key: symbol; commands: Command[] }[]>([]);

/** Every command on offer now. */
export const commands = computed(() => registered.value.flatMap((r) => r.commands));

/** Offers `list` until the returned function is called. */
export function registerCommands(list: Command[]): () => void {
  const key = Symbol('commands');
  registered.value = [...registered.value, { key, commands: list }];
  return () => {
    registered.value = registered.value.filter((r) => r.key !== key);
  };
}

/**
 * Offers the commands `make` gives while the component is mounted, made again
 * when `deps` change.
 *
 * Registered in the same commit as the render that changed `deps`, not after
 * the next paint: a key pressed as soon as the page shows the new state (K
 * then J, a frame apart) must run the command made for that state, never the
 * one made for the state before (which would, say, step two stages from the
 * old place).
 */
export function useCommands(make: () => Command[], deps: unknown[]): void {
  useLayoutEffect(() => registerCommands(make()), deps);
}

interface Keys {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

/** "Ctrl+Shift+P" as the modifiers and the key (lower case). */
export function parseShortcut(shortcut: string): Keys {
  const parts = shortcut.split('+');
  const key = parts.pop() ?? '';
  const mods = new Set(parts.map((p) => p.toLowerCase()));
  return { ctrl: mods.has('ctrl'), shift: mods.has('shift'), alt: mods.has('alt'), key: (key === '' ? '+' : key).toLowerCase() };
}

/** Whether the key event is the shortcut. Cmd counts as Ctrl; a symbol such as "?" matches whatever Shift it needs. */
export function matchesShortcut(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>, shortcut: string): boolean {
  const want = parseShortcut(shortcut);
  const key = e.key.toLowerCase();
  if (key !== want.key) return false;
  if ((e.ctrlKey || e.metaKey) !== want.ctrl || e.altKey !== want.alt) return false;
  const symbol = want.key.length === 1 && !/[a-z0-9]/.test(want.key);
  return symbol || e.shiftKey === want.shift;
}

/** Whether the user is typing: a text field, a text area, a list box, an editor. */
export function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.closest('[contenteditable=""], [contenteditable="true"], .cm-editor')) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(target.type);
  }
  return false;
}

/** The command whose shortcut the key event is, if one may fire now. */
export function commandForKey(e: KeyboardEvent, list: Command[], inDialog = false): Command | undefined {
  if (e.repeat || e.isComposing) return undefined;
  const typing = isTyping(e.target);
  return list.find(
    (c) => (!typing || c.inFields) && (!inDialog || c.inDialogs) && [c.shortcut, ...(c.altShortcuts ?? [])].some((s) => s && matchesShortcut(e, s)),
  );
}

/** Words of a title folded as search folds them: no case, no accents. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/** The commands whose title, group or keywords hold every word of the query (the last one as a prefix of a word). */
export function filterCommands(list: Command[], query: string): Command[] {
  const words = fold(query).split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  if (words.length === 0) return list;
  return list.filter((c) => {
    const hay = fold(`${c.title} ${c.group} ${c.keywords ?? ''}`).split(/[^\p{L}\p{N}]+/u).filter(Boolean);
    return words.every((w) => hay.some((h) => h.startsWith(w)));
  });
}
