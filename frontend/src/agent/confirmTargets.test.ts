import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  GetProject: vi.fn(),
  GetSeries: vi.fn(),
  InspectGitHubRepository: vi.fn(),
}));
vi.mock('../bridge', () => bridge);

import { describeGateTarget, MAX_SKILL_LISTINGS } from './confirmTargets';

const REPO = 'https://github.com/owner/skills';

// A repository as the inspection sees it: folders by path with their entries; the address itself
// names `skills/cut/SKILL.md`.
let folders: Record<string, [string, 'file' | 'dir'][]>;
function inspect(_url: string, path: string) {
  if (path === '')
    return { repository: 'owner/skills', ref: '', path: 'skills/cut/SKILL.md', type: 'file', content: '' };
  const entries = folders[path];
  if (!entries) return Promise.reject(`GitHub repository path "${path}" does not exist`);
  return {
    repository: 'owner/skills',
    ref: '',
    path,
    type: 'directory',
    entries: entries.map(([name, type]) => ({ name, path: `${path}/${name}`, type, size: 1 })),
  };
}

beforeEach(() => {
  vi.clearAllMocks();
  bridge.GetProject.mockImplementation(async (id: string) => {
    if (id === 'p1') return { id, name: '剪辑样片' };
    throw `project not found: ${id}`;
  });
  bridge.GetSeries.mockImplementation(async (id: string) => ({ id, name: '第一季' }));
  bridge.InspectGitHubRepository.mockImplementation(async (url: string, path: string) => inspect(url, path));
  folders = {
    'skills/cut': [
      ['SKILL.md', 'file'],
      ['README.md', 'file'],
      ['scripts', 'dir'],
    ],
    'skills/cut/scripts': [
      ['run.py', 'file'],
      ['helper.SH', 'file'],
      ['data.json', 'file'],
    ],
    'skills/notes': [
      ['SKILL.md', 'file'],
      ['guide.md', 'file'],
    ],
  };
});

const describeIt = (tool: string, args: Record<string, unknown>) =>
  describeGateTarget(tool, args, new AbortController().signal);

describe('what a gated call acts on', () => {
  it.each([
    ['delete_project', { projectId: 'p1' }, ['项目：剪辑样片（p1）', '删除后无法恢复。']],
    ['delete_project', { projectId: 'p9' }, ['项目：p9（无法读取：project not found: p9）', '删除后无法恢复。']],
    ['delete_project', {}, ['项目：未提供', '删除后无法恢复。']],
    ['export_video', { projectId: 'p1' }, ['项目：剪辑样片（p1）']],
    ['export_series', { seriesId: 's1' }, ['剧集：第一季（s1）']],
    ['list_projects', {}, []],
  ])('%s %j', async (tool, args, lines) => {
    expect(await describeIt(tool, args)).toEqual(lines);
  });

  const install = (skillPath: string) => describeIt('install_agent_skill_from_github', { sourceUrl: REPO, skillPath });
  const head = (skillPath: string) => [`仓库：${REPO}`, `技能路径：${skillPath}`];

  it.each([
    ['a skill with scripts', 'skills/cut/SKILL.md', ['附带脚本：scripts/run.py、scripts/helper.SH']],
    ['the same skill named by its folder', 'skills/cut', ['附带脚本：scripts/run.py、scripts/helper.SH']],
    ['a skill with documents only', 'skills/notes/SKILL.md', []],
    ['a skill at the repository root', 'SKILL.md', ['技能位于仓库根目录，只安装技能说明文件。']],
    [
      'a skill whose folder cannot be read',
      'skills/gone/SKILL.md',
      ['未能检查技能附带的文件，可能附带脚本（GitHub repository path "skills/gone" does not exist）'],
    ],
  ])('installing %s names the repository, the path and the scripts', async (_name, skillPath, middle) => {
    expect(await install(skillPath)).toEqual([...head(skillPath), ...middle, '安装后该技能将被启用。']);
  });

  it('without a skill path, the folder of the file the address names is checked', async () => {
    expect(await install('')).toEqual([
      `仓库：${REPO}`,
      '技能路径：未提供（使用链接所指的位置）',
      '附带脚本：scripts/run.py、scripts/helper.SH',
      '安装后该技能将被启用。',
    ]);
  });

  it('a package deeper than the listings allowed says it was not checked whole', async () => {
    let at = 'skills/deep';
    for (let i = 0; i <= MAX_SKILL_LISTINGS; i++) {
      folders[at] = [
        ['SKILL.md', 'file'],
        ['sub', 'dir'],
      ];
      at += '/sub';
    }
    folders['skills/deep/sub'].push(['tool.exe', 'file']);
    const lines = await install('skills/deep/SKILL.md');
    expect(lines).toContain('附带脚本：sub/tool.exe');
    expect(lines).toContain('技能文件夹较大，未能全部检查，可能还附带其他脚本。');
    expect(bridge.InspectGitHubRepository).toHaveBeenCalledTimes(MAX_SKILL_LISTINGS);
  });
});
