import type { ProjectDetail } from '../../api/projects';

/** What every tab of the project page receives. */
export interface ProjectTabProps {
  slug: string;
  /** The project detail as GET /api/projects/{slug} answered it. */
  project: ProjectDetail;
  /** Asks the project page to read the project again (after an upgrade, say). */
  reload: () => void;
}
