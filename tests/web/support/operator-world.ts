// A world for the operator's browser tests: a vault holding the draft of a
// three-stage workflow, a knowledge repository at a place the setup wizard
// suggests, and the stand-in claude program, whose behaviour a test switches
// per run by writing or removing its script file.
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { makeRoot, startApp, toolsDir, type RunningApp } from './service';

export interface OperatorWorld {
  root: string;
  home: string;
  vault: string;
  /** The stand-in claude program to type into the wizard. */
  claude: string;
  /** The suggested clone of the knowledge repository. */
  knowledgeRepo: string;
  /** Every later run follows these steps (see tests/tools/fake_claude.py). */
  script(steps: unknown[]): void;
  /** Later runs do what their prompt asks (write the output, use the tools it names). */
  defaultBehaviour(): void;
  /** The stand-in's record of its runs: one JSON object a line (start with its pid, end). */
  runsRecord: string;
}

function write(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

/**
 * Workflow `intake` ("Client intake"), as a draft to publish:
 *   01-intake  input client_name (required) and tone (select, used in the prompt); output intake.md; asks for Bash (a permission prompt)
 *   02-review  a gate reading intake.md, output review.md
 *   03-draft   output draft.md
 */
function writeWorkflow(vault: string): void {
  const dir = join(vault, 'workflows', 'intake');
  write(
    join(dir, 'workflow.md'),
    [
      '---',
      'id: intake',
      'name: Client intake',
      'description: From the first call to the proposal draft',
      'schema_version: 1',
      'capability_pack: documents',
      'created: 2025-01-02 09:00:00',
      'updated: 2025-01-03 09:00:00',
      'stages:',
      '- 01-intake.md',
      '- 02-review.md',
      '- 03-draft.md',
      '---',
      '',
    ].join('\n'),
  );
  const stage = (file: string, front: string[], body: string) =>
    write(join(dir, 'stages', file), ['---', ...front, '---', '', body, ''].join('\n'));
  stage(
    '01-intake.md',
    [
      'name: Intake',
      'goal: Summarise the **intake call**.',
      'operator_inputs:',
      '- key: client_name',
      '  label: Client name',
      '  type: short_text',
      '  required: true',
      '- key: tone',
      '  label: Tone',
      '  type: select',
      '  required: false',
      '  options:',
      '  - formal',
      '  - friendly',
      'artifact_inputs: []',
      'artifact_outputs:',
      '- intake.md',
      'gate: false',
      'capability_pack_override: null',
    ],
    'Summarise the intake call for {{inputs.client_name}}.\n\nWrite in a {{inputs.tone}} tone.\n\nFAKE_CLAUDE_USE_TOOL Bash {"command": "ls -la"}',
  );
  stage(
    '02-review.md',
    [
      'name: Review',
      'goal: Check the intake before drafting.',
      'operator_inputs: []',
      'artifact_inputs:',
      '- intake.md',
      'artifact_outputs:',
      '- review.md',
      'gate: true',
      'capability_pack_override: null',
    ],
    'Review the intake and state a verdict.',
  );
  stage(
    '03-draft.md',
    [
      'name: Draft',
      'goal: Draft the proposal.',
      'operator_inputs: []',
      'artifact_inputs: []',
      'artifact_outputs:',
      '- draft.md',
      'gate: false',
      'capability_pack_override: null',
    ],
    'Draft the proposal.',
  );
}

export function makeOperatorWorld(): OperatorWorld {
  const { root, home, vault } = makeRoot('nalto-operator-');
  mkdirSync(join(vault, 'projects'), { recursive: true });
  writeWorkflow(vault);
  const knowledgeRepo = join(home, 'code', 'quillstone');
  write(join(knowledgeRepo, 'claude-ai', 'prompts.md'), '# Prompts\n\n## 1. Intake\n\nSummarise the intake notes.\n');
  write(join(knowledgeRepo, 'skills', 'export-docx', 'SKILL.md'), '---\nname: export-docx\n---\n');
  const tools = join(root, 'tools');
  const scriptFile = join(tools, 'script.json');
  const claude = join(tools, 'claude');
  write(
    claude,
    [
      '#!/bin/sh',
      `export FAKE_CLAUDE_STATE_DIR='${join(tools, 'state')}'`,
      `if [ -f '${scriptFile}' ]; then export FAKE_CLAUDE_SCRIPT='${scriptFile}'; fi`,
      `export FAKE_CLAUDE_RECORD='${join(root, 'claude-runs.jsonl')}'`,
      `exec /usr/bin/python3 '${join(toolsDir, 'fake_claude.py')}' "$@"`,
      '',
    ].join('\n'),
  );
  chmodSync(claude, 0o755);
  return {
    root,
    home,
    vault,
    claude,
    knowledgeRepo,
    script: (steps) => write(scriptFile, JSON.stringify(steps)),
    defaultBehaviour: () => rmSync(scriptFile, { force: true }),
    runsRecord: join(root, 'claude-runs.jsonl'),
  };
}

/**
 * The operator on `world`, set up as Ada has it after onboarding (the
 * stand-in claude program, the vault, the knowledge repository), for specs
 * that start past the first day.
 */
export async function startSetUpOperator(world: OperatorWorld): Promise<RunningApp> {
  const dir = join(world.home, '.config', 'workflow-operator');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({ claude_binary: world.claude, vault_root: world.vault, display_name: 'Ada', knowledge_repo: world.knowledgeRepo }),
  );
  return startApp('operator', { folders: world });
}

/** Stops the service and removes its world (kept when NALTO_KEEP_TEST_FOLDERS is set). */
export async function stopOperator(app: RunningApp | undefined, world: OperatorWorld | undefined): Promise<void> {
  await app?.stop();
  if (world && !process.env.NALTO_KEEP_TEST_FOLDERS) rmSync(world.root, { recursive: true, force: true });
}
