// Desktop notifications: when a run waits on a permission request, when a
// gate stage's run ends (with its verdict), and when a run ends or fails.
// Shown through the page's Notification API: in a browser after the user
// allows it, in the app's window by the desktop (the window allows it for
// the app's own page only). Each kind can be turned off in Settings (kept
// in this browser's storage); none is shown while the page is focused on
// that very project (the title count and the inbox still update).
import { signal } from '@preact/signals';
import { navigate } from '@nalto/ui';

export type NotificationKind = 'prompts' | 'gates' | 'runs';

export interface NotificationSettings {
  prompts: boolean;
  gates: boolean;
  runs: boolean;
}

const kSettingsKey = 'nalto.notifications';
const kDefaults: NotificationSettings = { prompts: true, gates: true, runs: true };

function loadSettings(): NotificationSettings {
  try {
    const saved = JSON.parse(localStorage.getItem(kSettingsKey) ?? '{}') as Partial<NotificationSettings>;
    return {
      prompts: saved.prompts !== false,
      gates: saved.gates !== false,
      runs: saved.runs !== false,
    };
  } catch {
    return { ...kDefaults };
  }
}

export const notificationSettings = signal<NotificationSettings>(
  typeof localStorage === 'undefined' ? { ...kDefaults } : loadSettings(),
);

export function setNotificationKind(kind: NotificationKind, on: boolean): void {
  notificationSettings.value = { ...notificationSettings.value, [kind]: on };
  try {
    localStorage.setItem(kSettingsKey, JSON.stringify(notificationSettings.value));
  } catch {
    /* storage refused: the choice holds for this page */
  }
}

export type Permission = NotificationPermission | 'unsupported';

function currentPermission(): Permission {
  return typeof Notification === 'undefined' ? 'unsupported' : Notification.permission;
}

/** Whether the page may show notifications: asked once, by the button in Settings. */
export const notificationPermission = signal<Permission>(currentPermission());

export async function askNotificationPermission(): Promise<void> {
  if (typeof Notification === 'undefined') return;
  notificationPermission.value = await Notification.requestPermission();
}

/** What decides whether one notification is shown. */
export interface NotifyContext {
  permission: Permission;
  settings: NotificationSettings;
  /** The page has the focus. */
  focused: boolean;
  /** The project whose page is shown, or null. */
  shownProject: string | null;
}

export function shouldNotify(kind: NotificationKind, project: string | null, ctx: NotifyContext): boolean {
  if (ctx.permission !== 'granted') return false;
  if (!ctx.settings[kind]) return false;
  return !(ctx.focused && project !== null && ctx.shownProject === project);
}

/** The project whose page is shown, kept by the app frame. */
let shownProjectOf: () => string | null = () => null;
export function setShownProjectSource(source: () => string | null): void {
  shownProjectOf = source;
}

/**
 * Shows one notification unless shouldNotify says no; clicking it brings
 * the window forward on `target` (a route such as ['projects', slug]).
 */
export function notify(kind: NotificationKind, project: string | null, title: string, body: string, target: string[]): void {
  notificationPermission.value = currentPermission();
  const ctx: NotifyContext = {
    permission: notificationPermission.value,
    settings: notificationSettings.value,
    focused: typeof document !== 'undefined' && !document.hidden && document.hasFocus(),
    shownProject: shownProjectOf(),
  };
  if (!shouldNotify(kind, project, ctx)) return;
  try {
    const n = new Notification(title, { body, tag: `${kind}:${project ?? ''}:${title}` });
    n.onclick = () => {
      window.focus();
      navigate(target);
      n.close();
    };
  } catch {
    /* a page that may not construct one (some browsers want a service worker) shows none */
  }
}

/** The events already handled (told or not), by a key of what they are about. */
const handled = new Set<string>();

/**
 * notify(), once per `key` (a run and its kind, or a prompt id): the same
 * event seen both through the page's own stream and through the change feed
 * is told once. The key counts as handled even when notify shows nothing
 * (the page was on that project), so leaving the project does not tell it late.
 */
export function notifyOnce(key: string, kind: NotificationKind, project: string | null, title: string, body: string, target: string[]): void {
  if (handled.has(key)) return;
  handled.add(key);
  notify(kind, project, title, body, target);
}
