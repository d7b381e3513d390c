import { describe, expect, it } from 'vitest';
import type { LocalResourceStatus } from '../../bridge';
import { formatBytes, formatRemaining, formatSpeed } from './format';
import { groupRows, mayCloseItself, overallProgress, rowName, rowVersion, setupFlags } from './setupModel';

const row = (
  component: string,
  name: string,
  extra: Partial<LocalResourceStatus> = {},
  size = 100,
): LocalResourceStatus => ({
  component,
  name,
  installed: false,
  needUpdate: true,
  remote: {
    id: name,
    component,
    name,
    platform: 'linux',
    arch: 'x64',
    version: '2.0',
    buildNumber: 2,
    fileSize: size,
    fileFormat: 'zip',
    sha256: '',
    required: true,
    downloadUrl: '',
  },
  ...extra,
});

describe('groups and rows', () => {
  it('groups runtimes, models and tones in that order, keeping the order within a group', () => {
    const groups = groupRows([
      row('model', 'b.7z'),
      row('tone', 'tone'),
      row('runtime-ffmpeg', 'ffmpeg'),
      row('tool-x', 'x'),
      row('model', 'a.7z'),
    ]);
    expect(groups.map((g) => [g.title, g.rows.map((r) => r.name)])).toEqual([
      ['运行环境', ['ffmpeg', 'x']],
      ['模型文件', ['b.7z', 'a.7z']],
      ['音色文件', ['tone']],
    ]);
    expect(groupRows([row('model', 'a')]).map((g) => g.title)).toEqual(['模型文件']);
  });

  it('names the three runtimes and shows the installed version, else the offered one', () => {
    expect(rowName(row('runtime-ai-server', 'x'))).toBe('AI 翻译服务');
    expect(rowName(row('runtime-digital-human', 'x'))).toBe('数字人服务');
    expect(rowName(row('model', 'mini_models.7z'))).toBe('mini_models.7z');
    expect(rowVersion(row('model', 'a', { installed: true, version: '1.0' }))).toBe('1.0');
    expect(rowVersion(row('model', 'a'))).toBe('2.0');
    expect(rowVersion({ component: 'model', name: 'a', installed: false, needUpdate: true })).toBe('-');
  });
});

describe('overall progress', () => {
  it('counts installed rows whole, progress rows by their bytes and the rest by size', () => {
    const rows = [
      row('runtime-ffmpeg', 'ff', { installed: true, needUpdate: false }, 1000),
      row('model', 'a', {}, 400),
      row('model', 'b', {}, 600),
      row('model', 'c', { installed: true, needUpdate: true }, 50),
    ];
    const p = overallProgress(rows, {
      a: {
        packageId: 'a',
        name: 'a',
        component: 'model',
        status: 'downloading',
        percent: 50,
        downloaded: 200,
        total: 400,
        speedBps: 100,
      },
      b: {
        packageId: 'b',
        name: 'b',
        component: 'model',
        status: 'paused',
        percent: 0,
        downloaded: 100,
        total: 600,
        speedBps: 70,
      },
    });
    expect(p).toEqual({ done: 1300, total: 2050, percent: (1300 / 2050) * 100, remaining: 750, speed: 100 });
    expect(overallProgress([], {}).percent).toBe(0);
  });

  it('flags active, paused and 7-Zip rows', () => {
    const f = setupFlags({
      s: {
        packageId: 's',
        name: '7zz',
        component: 'runtime-7zip',
        status: 'verifying',
        percent: 100,
        downloaded: 1,
        total: 1,
        speedBps: 0,
      },
      p: {
        packageId: 'p',
        name: 'p',
        component: 'model',
        status: 'paused',
        percent: 0,
        downloaded: 0,
        total: 1,
        speedBps: 0,
      },
    });
    expect(f).toMatchObject({ active: true, downloading: false, paused: true });
    expect(f.sevenZipRow?.name).toBe('7zz');
  });
});

describe('formats', () => {
  it.each([
    [125, 50, '约 3 秒'],
    [3600, 1, '约 1 小时'],
    [59, 1, '约 59 秒'],
    [60, 1, '约 1 分钟'],
    [61, 1, '约 1 分 1 秒'],
    [3661, 1, '约 1 小时 1 分'],
    [0, 10, '计算中…'],
    [10, 0, '计算中…'],
  ])('%d bytes at %d B/s reads %s', (remaining, speed, text) => {
    expect(formatRemaining(remaining, speed)).toBe(text);
  });

  it('sizes and speeds in steps of 1024', () => {
    expect(formatBytes(0)).toBe('0 B');
    expect(formatBytes(1536)).toBe('1.5 KB');
    expect(formatBytes(150 * 1024 * 1024)).toBe('150 MB');
    expect(formatSpeed(0)).toBe('0 B/s');
    expect(formatSpeed(2 * 1024 ** 3)).toBe('2.0 GB/s');
  });
});

describe('closing by itself', () => {
  const ready = {
    open: true,
    locked: false,
    capable: true,
    chosen: true,
    loading: false,
    starting: false,
    prerequisiteBusy: false,
    active: false,
    error: '',
    rows: [row('model', 'a', { installed: true, needUpdate: false })],
  };
  it('closes only when everything required is installed and nothing else holds it', () => {
    expect(mayCloseItself(ready)).toBe(true);
    for (const change of [
      { chosen: false },
      { locked: true },
      { capable: false },
      { loading: true },
      { starting: true },
      { prerequisiteBusy: true },
      { active: true },
      { error: 'x' },
      { rows: [] },
      { rows: [row('model', 'a')] },
    ]) {
      expect(mayCloseItself({ ...ready, ...change })).toBe(false);
    }
  });
});
