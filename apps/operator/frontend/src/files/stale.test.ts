import { describe, expect, it } from 'vitest';
import { diskState, saveChecked, StaleCopyError } from './stale';

describe('diskState', () => {
  it.each([
    ['untouched on disk', 'a\n', 'a\nmine\n', 'a\n', 'unchanged'],
    ['someone saved the same edit', 'a\n', 'a\nmine\n', 'a\nmine\n', 'unchanged'],
    ['a run rewrote it', 'a\n', 'a\nmine\n', 'a\ntheirs\n', 'changed'],
    ['emptied on disk', 'a\n', 'a\nmine\n', '', 'changed'],
    ['removed from the folder', 'a\n', 'a\nmine\n', null, 'missing'],
  ] as const)('%s', (_name, loaded, edited, onDisk, expected) => {
    expect(diskState(loaded, edited, onDisk)).toBe(expected);
  });
});

function fakeDisk(initial: string | null) {
  const disk = { text: initial, writes: [] as string[] };
  return {
    disk,
    io: {
      read: async () => disk.text,
      write: async (t: string) => {
        disk.writes.push(t);
        disk.text = t;
      },
    },
  };
}

describe('saveChecked', () => {
  it('writes the edit when the file is as it was opened', async () => {
    const { disk, io } = fakeDisk('v1');
    await saveChecked(io, 'v1', 'v1 edited');
    expect(disk.writes).toEqual(['v1 edited']);
  });

  it('refuses a stale copy, writes nothing, and hands over what is on disk', async () => {
    const { disk, io } = fakeDisk('v2 from the other tab');
    const err = await saveChecked(io, 'v1', 'v1 edited').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(StaleCopyError);
    expect((err as StaleCopyError).state).toBe('changed');
    expect((err as StaleCopyError).onDisk).toBe('v2 from the other tab');
    expect(disk.writes).toEqual([]);
  });

  it('refuses when the file is gone, and replaces the newer copy only when forced', async () => {
    const missing = fakeDisk(null);
    await expect(saveChecked(missing.io, 'v1', 'x')).rejects.toMatchObject({ state: 'missing' });
    const { disk, io } = fakeDisk('v2');
    await saveChecked(io, 'v1', 'mine', true);
    expect(disk.writes).toEqual(['mine']);
  });

  it('a second save from the same tab compares against its own last save', async () => {
    // After a save the caller treats the saved text as the loaded one.
    const { disk, io } = fakeDisk('v1');
    await saveChecked(io, 'v1', 'v2');
    await saveChecked(io, 'v2', 'v3');
    expect(disk.writes).toEqual(['v2', 'v3']);
  });
});
