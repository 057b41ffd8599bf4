// Vault files and model output are foreign input: raw HTML stays text, links
// open nothing but http(s) and mailto, and rendered text never loads
// anything by itself. An image is shown as a note naming its host, with a
// button that opens its address in the user's browser (an image address can
// carry data out, so fetching it must be the user's choice). Links open
// outside the app: see onRenderedTextClick.
import MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token.mjs';
import { openOutside } from './native';

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
const safeLink = /^(https?:|mailto:|#)/i;
md.validateLink = (url: string) => safeLink.test(url.trim());

const defaultLinkOpen =
  md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  if (!(tokens[idx].attrGet('href') ?? '').startsWith('#')) {
    tokens[idx].attrSet('target', '_blank');
    tokens[idx].attrSet('rel', 'noopener noreferrer');
  }
  return defaultLinkOpen(tokens, idx, options, env, self);
};

/** The host of a web address, or null when it is not one. */
function webHost(address: string): string | null {
  try {
    const url = new URL(address);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.host : null;
  } catch {
    return null;
  }
}

md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const token = tokens[idx];
  const escape = md.utils.escapeHtml;
  const alt = self.renderInlineAsText(token.children ?? [], options, env);
  const src = token.attrGet('src') ?? '';
  const host = webHost(src);
  const what = alt.trim() === '' ? 'Image' : `Image “${escape(alt.trim())}”`;
  if (host === null) return `<span class="remote-image">${what} (not shown)</span>`;
  return (
    `<span class="remote-image">` +
    `<span class="remote-image-note">${what} from <strong>${escape(host)}</strong> is not loaded here.</span> ` +
    `<button type="button" class="remote-image-open" data-open-url="${escape(src)}">` +
    `Open ${escape(host)} in your browser</button></span>`
  );
};

// Column alignment as a class: a style attribute in the page would break
// its content security policy, which allows no inline styles.
function alignAsClass(tokens: Token[], idx: number): void {
  const style = tokens[idx].attrGet('style');
  if (style === null) return;
  const align = /^text-align:(left|center|right)$/.exec(style);
  tokens[idx].attrs = (tokens[idx].attrs ?? []).filter(([name]) => name !== 'style');
  if (align) tokens[idx].attrJoin('class', `align-${align[1]}`);
}
for (const rule of ['th_open', 'td_open'] as const) {
  md.renderer.rules[rule] = (tokens, idx, options, _env, self) => {
    alignAsClass(tokens, idx);
    return self.renderToken(tokens, idx, options);
  };
}

export function renderMarkdown(text: string): string {
  return md.render(text);
}

/**
 * The click handler of every element that holds rendered text: a link or
 * an image's "open" button opens its address outside the app (in the
 * window: the desktop's browser through the window's bridge; in a browser:
 * a new tab that cannot reach back into this page). Links within the page
 * (#...) behave as links.
 */
export function onRenderedTextClick(event: MouseEvent): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const button = target.closest<HTMLElement>('button[data-open-url]');
  if (button) {
    event.preventDefault();
    openOutside(button.dataset.openUrl ?? '');
    return;
  }
  const link = target.closest<HTMLAnchorElement>('a[href]');
  if (!link) return;
  const href = link.getAttribute('href') ?? '';
  if (href.startsWith('#')) return;
  event.preventDefault();
  openOutside(href);
}
