import { href } from '@nalto/ui';

/** The projects pinned to a version, each a link to its page. */
export function PinnedProjects({ slugs, label }: { slugs: string[]; label: string }) {
  if (slugs.length === 0) return <span class="muted">None</span>;
  return (
    <ul aria-label={label} class="pinned">
      {slugs.map((s) => (
        <li key={s}>
          <a href={href(['projects', s])}>{s}</a>
        </li>
      ))}
    </ul>
  );
}
