/** What every tab of the project page receives. */
export interface ProjectTabProps {
  slug: string;
  /** The project detail as GET /api/projects/{slug} answered it (typed in the projects API module). */
  project: unknown;
  /** Asks the project page to read the project again (after an upgrade, say). */
  reload: () => void;
}
