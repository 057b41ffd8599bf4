// A configured operator on a temporary vault for the project-folder and
// catalogue tests: the workflow `intake` published as v1 and changed in its
// draft (so publishing makes v2), a knowledge repository with the export
// script, the stand-in claude, uv and xdg-open first on PATH, and helpers
// that drive the service's API the way the rest of the app would.
import { chmodSync, copyFileSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeRoot, startApp, toolsDir, type RunningApp } from './service';

export const kDisplayName = 'Ada Lovelace';

interface StageFile {
  file: string;
  name: string;
  prompt: string;
  reads: string[];
  writes: string[];
}

const kV1Stages: StageFile[] = [
  { file: '01-intake.md', name: 'Intake', prompt: 'Summarise the intake call.', reads: [], writes: ['intake.md'] },
  { file: '02-review.md', name: 'Review', prompt: 'Review the intake.\nList every open question.', reads: ['intake.md'], writes: ['review.md'] },
  { file: '03-draft.md', name: 'Draft', prompt: 'Draft the proposal.', reads: ['review.md'], writes: ['draft.md'] },
];

// v2: the review prompt is rewritten and the draft stage is gone.
const kV2Stages: StageFile[] = [
  kV1Stages[0],
  { ...kV1Stages[1], prompt: 'Review the intake against the checklist.\nList every open question.' },
];

function yamlList(items: string[]): string {
  return items.length ? '\n' + items.map((i) => `- ${i}`).join('\n') : ' []';
}

function writeWorkflow(dir: string, stages: StageFile[]): void {
  mkdirSync(join(dir, 'stages'), { recursive: true });
  writeFileSync(
    join(dir, 'workflow.md'),
    [
      '---',
      'id: intake',
      'name: Client intake',
      "description: From the first call to a proposal",
      'schema_version: 1',
      'capability_pack: documents',
      'created: 2025-01-02 09:00:00',
      'updated: 2025-01-03 09:00:00',
      'stages:' + yamlList(stages.map((s) => s.file)),
      '---',
      '',
    ].join('\n'),
  );
  for (const s of stages) {
    writeFileSync(
      join(dir, 'stages', s.file),
      [
        '---',
        `name: ${s.name}`,
        `goal: Goal of ${s.name}`,
        'operator_inputs: []',
        'artifact_inputs:' + yamlList(s.reads),
        'artifact_outputs:' + yamlList(s.writes),
        'gate: false',
        'capability_pack_override: null',
        '---',
        '',
        s.prompt,
        '',
      ].join('\n'),
    );
  }
}

export interface FolderWorld {
  app: RunningApp;
  vault: string;
  /** What the stand-in desktop opener was asked to open, one JSON array a line. */
  openerLog: string;
  projectDir(slug: string): string;
  api<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  /** Runs the project's current stage with the stand-in claude writing `content` as its deliverable. */
  runStage(slug: string, content: string): Promise<string>;
  stop(): Promise<void>;
}

export async function startFolderWorld(): Promise<FolderWorld> {
  const folders = makeRoot('nalto-folder-');
  const { root, home, vault } = folders;

  // The workflow: v1 published, the draft already holding what becomes v2.
  const wf = join(vault, 'workflows', 'intake');
  writeWorkflow(join(wf, 'versions', 'v1'), kV1Stages);
  writeWorkflow(wf, kV2Stages);
  mkdirSync(join(vault, 'projects'), { recursive: true });

  // Knowledge repository: its marker, a skills folder and the export script.
  const repo = join(root, 'quillstone');
  mkdirSync(join(repo, 'claude-ai'), { recursive: true });
  writeFileSync(join(repo, 'claude-ai', 'prompts.md'), '# Prompts\n\n## 1. Audit\n\nAudit the client site.\n');
  const script = join(repo, 'skills', 'export-markdown', 'scripts', 'md_to_docx.py');
  mkdirSync(join(script, '..'), { recursive: true });
  copyFileSync(join(toolsDir, 'md_to_docx.py'), script);

  // The outside programs, first on PATH.
  const bin = join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  symlinkSync(join(toolsDir, 'fake_uv.py'), join(bin, 'uv'));
  symlinkSync(join(toolsDir, 'fake_opener.py'), join(bin, 'xdg-open'));
  const claude = join(bin, 'claude');
  writeFileSync(
    claude,
    [
      '#!/bin/sh',
      `export FAKE_CLAUDE_STATE_DIR='${join(root, 'claude-state')}'`,
      `[ -f '${join(root, 'claude-script.json')}' ] && export FAKE_CLAUDE_SCRIPT='${join(root, 'claude-script.json')}'`,
      `exec /usr/bin/python3 '${join(toolsDir, 'fake_claude.py')}' "$@"`,
      '',
    ].join('\n'),
  );
  chmodSync(claude, 0o755);

  // A playbook in the user's skills folder, for the catalogue's ingest.
  const skill = join(home, '.claude', 'skills', 'playbook-site-audit', 'SKILL.md');
  mkdirSync(join(skill, '..'), { recursive: true });
  writeFileSync(
    skill,
    [
      '---',
      'name: playbook-site-audit',
      'description: A one-stage website audit',
      'workflow_schema_version: 1',
      'workflow:',
      '  stages:',
      '  - id: audit',
      '    title: Audit',
      '    input: notes/site.md',
      '    output: audit.md',
      '    prompt_ref: claude-ai/prompts.md#1-audit',
      '---',
      '',
      '# Site audit',
      '',
    ].join('\n'),
  );

  const configDir = join(home, '.config', 'workflow-operator');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(
    join(configDir, 'config.json'),
    JSON.stringify({ claude_binary: claude, vault_root: vault, display_name: kDisplayName, knowledge_repo: repo }, null, 2) + '\n',
  );

  const app = await startApp('operator', {
    folders,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      FAKE_OPENER_LOG: join(root, 'opener.log'),
      // A build of the page elsewhere than apps/operator/frontend/dist (to measure one build while another is made).
      ...(process.env.NALTO_OPERATOR_DIST ? { WORKFLOW_OPERATOR_FRONTEND_DIST: process.env.NALTO_OPERATOR_DIST } : {}),
    },
  });

  const api = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(app.url + path.replace(/^\//, ''), {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}: ${text}`);
    return (text && res.headers.get('content-type')?.includes('json') ? JSON.parse(text) : text) as T;
  };

  return {
    app,
    vault,
    openerLog: join(root, 'opener.log'),
    projectDir: (slug) => join(vault, 'projects', slug),
    api,
    async runStage(slug, content) {
      writeFileSync(
        join(root, 'claude-script.json'),
        JSON.stringify([{ init: null }, { reply: 'I wrote the draft.' }, { write_output: content }, { result: {} }]),
      );
      // The run answers its events as a stream; reading it to the end waits for the run.
      return api<string>('POST', `/api/projects/${encodeURIComponent(slug)}/stage/run`, {});
    },
    async stop() {
      await app.stop();
      if (!process.env.NALTO_KEEP_TEST_FOLDERS) {
        const { rmSync } = await import('node:fs');
        rmSync(root, { recursive: true, force: true });
      }
    },
  };
}
