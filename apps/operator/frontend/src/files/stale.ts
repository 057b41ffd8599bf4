// A deliverable can change on disk while it is open here: a stage run
// rewrites it, Obsidian or the sync client edits it, a second window saves
// it. Saving an edit must not silently replace such a newer copy, so the
// file is read again just before the save and compared with what the editor
// was opened on.

export type DiskState =
  /** On disk as it was when opened (or already equal to the edit): safe to save. */
  | 'unchanged'
  /** Someone else changed it since it was opened: saving would drop their change. */
  | 'changed'
  /** It is gone from the folder. */
  | 'missing';

/** `onDisk` is null when the file no longer exists. */
export function diskState(loaded: string, edited: string, onDisk: string | null): DiskState {
  if (onDisk === null) return 'missing';
  if (onDisk === loaded || onDisk === edited) return 'unchanged';
  return 'changed';
}

export class StaleCopyError extends Error {
  constructor(
    readonly state: Exclude<DiskState, 'unchanged'>,
    /** The file as it is now on disk (empty when missing). */
    readonly onDisk: string,
  ) {
    super(
      state === 'missing'
        ? 'The file was removed from the project folder after you opened it.'
        : 'The file changed on disk after you opened it.',
    );
    this.name = 'StaleCopyError';
  }
}

export interface SaveIo {
  /** The file as it is now; null when it does not exist. */
  read: () => Promise<string | null>;
  write: (text: string) => Promise<void>;
}

/**
 * Saves `edited` unless the file on disk differs from `loaded`; throws a
 * StaleCopyError then (nothing written), so the user can choose. With
 * `force` the check is skipped (the user chose to replace the newer copy).
 */
export async function saveChecked(io: SaveIo, loaded: string, edited: string, force = false): Promise<void> {
  if (!force) {
    const onDisk = await io.read();
    const state = diskState(loaded, edited, onDisk);
    if (state !== 'unchanged') throw new StaleCopyError(state, onDisk ?? '');
  }
  await io.write(edited);
}
