// Files the builder's browser tests put around the service, written as a
// user's machine would hold them: a knowledge repository clone with its
// prompts, a playbook skill, and an operator project that pins a version.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

function write(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

export const PROMPTS_MD = `# Prompts

## 1. Intake

Summarise the intake notes.

## 4. QA Review

Review the proposal against the checklist.
`;

export const CLIENT_PROPOSAL_SKILL = `---
name: playbook-client-proposal
description: Intake to reviewed proposal
workflow_schema_version: 1
workflow:
  stages:
  - id: intake
    title: Intake
    input: notes/intake.md
    output: drafts/intake-summary.md
    prompt_ref: claude-ai/prompts.md#1-intake
  - id: review
    title: QA review
    input: drafts/proposal.md
    output: qa/review.md
    prompt_ref: claude-ai/prompts.md#4-qa-review
    is_gate: true
---

# Client proposal
`;

/** A knowledge repository clone at `<root>/quillstone`; returns its path. */
export function writeKnowledgeRepo(root: string): string {
  const repo = join(root, 'quillstone');
  write(join(repo, 'claude-ai', 'prompts.md'), PROMPTS_MD);
  write(join(repo, 'skills', 'export-docx', 'SKILL.md'), '---\nname: export-docx\n---\n');
  return repo;
}

export function writePlaybook(home: string, folder = 'playbook-client-proposal', text = CLIENT_PROPOSAL_SKILL): void {
  write(join(home, '.claude', 'skills', folder, 'SKILL.md'), text);
}

/** An operator project `projects/<slug>/index.md` pinning `ref` (`<id>@v<N>`). */
export function writeProject(vault: string, slug: string, ref: string): void {
  write(
    join(vault, 'projects', slug, 'index.md'),
    `---\nclient: ${slug}\nopen_cycles: 0\nopen_gaps: 0\nphase: stg::01-intake\nphase_entered: '2026-01-31'\ntags:\n- ai-translator-project\nworkflow_ref: ${ref}\n---\n\n# ${slug}\n`,
  );
}

/** The builder's configuration file, so a test can start past the setup screen. */
export function writeBuilderConfig(home: string, sharedFolder: string, knowledgeRepo?: string): void {
  write(
    join(home, '.config', 'workflow-builder', 'config.json'),
    JSON.stringify(knowledgeRepo ? { shared_folder: sharedFolder, knowledge_repo: knowledgeRepo } : { shared_folder: sharedFolder }, null, 2) + '\n',
  );
}

/** A saved workflow with `count` stages, each with an input and a prompt that uses it. */
export function writeWorkflow(vault: string, id: string, name: string, count: number): void {
  const dir = join(vault, 'workflows', id);
  const files: string[] = [];
  for (let i = 1; i <= count; i++) {
    const file = `${String(i).padStart(2, '0')}-stage-${i}.md`;
    files.push(file);
    const prompt = Array.from({ length: 40 }, (_, l) => `Line ${l + 1} of stage ${i}: work on {{inputs.topic}} carefully.`).join('\n\n');
    write(
      join(dir, 'stages', file),
      `---\nname: Stage ${i}\ngoal: Goal of stage ${i}\noperator_inputs:\n- key: topic\n  label: Topic\n  type: short_text\n  required: true\nartifact_inputs: []\nartifact_outputs:\n- out/stage-${i}.md\ngate: false\ncapability_pack_override: null\n---\n\n${prompt}\n`,
    );
  }
  write(
    join(dir, 'workflow.md'),
    `---\nid: ${id}\nname: ${name}\ndescription: ''\nschema_version: 1\ncapability_pack: documents\ncreated: 2026-01-01 09:00:00\nupdated: 2026-01-01 09:00:00\nstages:\n${files.map((f) => `- ${f}`).join('\n')}\n---\n`,
  );
}
