import type { ProjectDetail } from '../api/projects';

export interface FileRoles {
  /** Names of the stages that write the file. */
  producedBy: string[];
  /** Names of the stages that read it. */
  readBy: string[];
  /** The first stage that writes it (its id), the natural anchor of a comment on it. */
  stageId: string | null;
}

/** Which stages of the project's workflow write and read each file name. */
export function fileRoles(project: ProjectDetail): Map<string, FileRoles> {
  const roles = new Map<string, FileRoles>();
  const entry = (name: string) => {
    let r = roles.get(name);
    if (!r) roles.set(name, (r = { producedBy: [], readBy: [], stageId: null }));
    return r;
  };
  for (const { stage } of project.workflow_stages ?? []) {
    for (const name of stage.artifact_outputs) {
      const r = entry(name);
      r.producedBy.push(stage.name);
      r.stageId ??= stage.id;
    }
    for (const name of stage.artifact_inputs) entry(name).readBy.push(stage.name);
  }
  return roles;
}

/** Stage id -> name, for showing ids that threads and events carry. */
export function stageNames(project: ProjectDetail): Map<string, string> {
  return new Map((project.workflow_stages ?? []).map(({ stage }) => [stage.id, stage.name]));
}
