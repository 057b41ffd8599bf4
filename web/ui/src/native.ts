// The native window's script bridge (window.nalto.api). In a plain browser it
// is absent and the screens offer text fields instead of choosers.
export interface NativeApi {
  pick_folder?: () => Promise<string | null>;
  pick_file?: () => Promise<string | null>;
  request_attention?: () => Promise<unknown>;
  open_external?: (url: string) => Promise<unknown>;
}

declare global {
  interface Window {
    nalto?: { api?: NativeApi };
  }
}

export function nativeApi(): NativeApi | null {
  return (typeof window !== 'undefined' && window.nalto?.api) || null;
}

export function canPickFolder(): boolean {
  return typeof nativeApi()?.pick_folder === 'function';
}

export function canPickFile(): boolean {
  return typeof nativeApi()?.pick_file === 'function';
}

/** Asks the desktop to draw the user's eye to the window; a no-op in a browser. */
export function requestAttention(): void {
  const api = nativeApi();
  if (typeof api?.request_attention === 'function') void api.request_attention().catch(() => {});
}

/**
 * Opens a web or mail address outside the app: in the window, the desktop's
 * browser or mail program through the bridge (never the app's own view); in
 * a browser, a new tab that gets no handle on this page. Other addresses are
 * ignored.
 */
export function openOutside(address: string): void {
  if (!/^(https?|mailto):/i.test(address.trim())) return;
  const api = nativeApi();
  if (typeof api?.open_external === 'function') {
    void api.open_external(address.trim()).catch(() => {});
    return;
  }
  window.open(address.trim(), '_blank', 'noopener,noreferrer');
}
