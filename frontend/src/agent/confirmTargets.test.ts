import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  GetProject: vi.fn(),
  GetSeries: vi.fn(),
  ListGitHubSkillPackage: vi.fn(),
  InstallAgentSkillPackage: vi.fn(),
  ListEnabledAgentSkillResources: vi.fn(),
}));
vi.mock('../bridge', () => bridge);

import { describeGateTarget } from './confirmTargets';
import { CannotRunError } from './guard';
import { installAgentSkillFromGitHubTool } from './tools/skillTools';

const REPO = 'https://github.com/owner/skills';
const FIRST = 'a'.repeat(40);
const PUSHED = 'b'.repeat(40);

// A repository as the application lists it: its files at the head commit; the address itself names
// `skills/cut/SKILL.md`. A listing at a given commit answers with that commit.
let files: string[];
let headCommit: string;
function listing(_url: string, skillPath: string, commit: string) {
  const path = skillPath.replace(/^\/+|\/+$/gu, '');
  const chosen = !path ? 'skills/cut/SKILL.md' : /(^|\/)skill\.md$/iu.test(path) ? path : `${path}/SKILL.md`;
  if (!files.includes(chosen)) return Promise.reject(`GitHub repository path "${chosen}" does not exist`);
  const folder = chosen.includes('/') ? chosen.slice(0, chosen.lastIndexOf('/') + 1) : '';
  return {
    repository: 'owner/skills',
    ref: '',
    commit: commit || headCommit,
    skillPath: chosen,
    files: folder ? files.filter((f) => f.startsWith(folder) && f !== chosen).map((f) => f.slice(folder.length)) : [],
    complete: true,
  };
}

beforeEach(() => {
  vi.clearAllMocks();
  bridge.GetProject.mockImplementation(async (id: string) => {
    if (id === 'p1') return { id, name: '剪辑样片' };
    throw `project not found: ${id}`;
  });
  bridge.GetSeries.mockImplementation(async (id: string) => ({ id, name: '第一季' }));
  bridge.ListGitHubSkillPackage.mockImplementation(async (url: string, path: string, commit: string) =>
    listing(url, path, commit),
  );
  bridge.InstallAgentSkillPackage.mockImplementation(async () => ({ id: 'notes', name: '笔记' }));
  bridge.ListEnabledAgentSkillResources.mockResolvedValue([]);
  headCommit = FIRST;
  files = [
    'SKILL.md',
    'skills/cut/SKILL.md',
    'skills/cut/README.md',
    'skills/cut/scripts/run.py',
    'skills/cut/scripts/helper.SH',
    'skills/cut/scripts/data.json',
    'skills/notes/SKILL.md',
    'skills/notes/guide.md',
  ];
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

  it.each(['../../x', '/abs/x', 'a\\b', '..'])(
    'a draft name %j the application refuses is not put to the user',
    async (projectName) => {
      const failure = await describeIt('export_to_jianying', { projectId: 'p1', projectName }).catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(CannotRunError);
      expect((failure as Error).message).toBe(`剪映草稿名称只能是一个名称，不能包含文件夹或路径: ${projectName}`);
    },
  );

  it('a plain draft name asks about the project', async () => {
    expect(await describeIt('export_to_jianying', { projectId: 'p1', projectName: '第 1 集' })).toEqual([
      '项目：剪辑样片（p1）',
    ]);
  });

  const install = (skillPath: string) => describeIt('install_agent_skill_from_github', { sourceUrl: REPO, skillPath });
  const lines = (skillPath: string) => [`仓库：${REPO}`, `技能路径：${skillPath}`];
  const commitLine = `提交：${FIRST.slice(0, 12)}`;

  it.each([
    ['a skill with scripts', 'skills/cut/SKILL.md', [commitLine, '附带脚本：scripts/run.py、scripts/helper.SH']],
    ['the same skill named by its folder', 'skills/cut', [commitLine, '附带脚本：scripts/run.py、scripts/helper.SH']],
    ['a skill with documents only', 'skills/notes/SKILL.md', [commitLine]],
    ['a skill at the repository root', 'SKILL.md', [commitLine, '技能位于仓库根目录，只安装技能说明文件。']],
    [
      'a skill whose file does not exist',
      'skills/gone/SKILL.md',
      ['未能检查技能附带的文件，可能附带脚本（GitHub repository path "skills/gone/SKILL.md" does not exist）'],
    ],
  ])('installing %s names the repository, the commit, the path and the scripts', async (_name, skillPath, middle) => {
    expect(await install(skillPath)).toEqual([...lines(skillPath), ...middle, '安装后该技能将被启用。']);
  });

  it('without a skill path, the folder of the file the address names is checked', async () => {
    expect(await install('')).toEqual([
      `仓库：${REPO}`,
      '技能路径：未提供（使用链接所指的位置）',
      commitLine,
      '附带脚本：scripts/run.py、scripts/helper.SH',
      '安装后该技能将被启用。',
    ]);
  });

  it.each([
    ['', '提交：未能查询，将安装默认分支在安装时的最新内容。'],
    ['dev', '提交：未能查询，将安装分支「dev」在安装时的最新内容。'],
  ])(
    'a listing GitHub cut short says it was not checked whole; without a commit, the branch (%j) at install',
    async (ref, commitText) => {
      bridge.ListGitHubSkillPackage.mockResolvedValueOnce({
        repository: 'owner/skills',
        ref,
        commit: '',
        skillPath: 'skills/big/SKILL.md',
        files: ['a/tool.exe'],
        complete: false,
      });
      expect(await install('skills/big/SKILL.md')).toEqual([
        ...lines('skills/big/SKILL.md'),
        commitText,
        '附带脚本：a/tool.exe',
        '仓库文件过多，未能全部检查，可能还附带其他脚本。',
        '安装后该技能将被启用。',
      ]);
    },
  );

  it('a skill file the installation would refuse is not put to the user: the call cannot run, and says why', async () => {
    const refusal = 'invalid GitHub skill file: skill description must be one line and at most 240 characters';
    bridge.ListGitHubSkillPackage.mockImplementationOnce(async (url: string, path: string, commit: string) => ({
      ...(await listing(url, path, commit)),
      refusal,
    }));
    const failure = await install('skills/notes').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CannotRunError);
    expect((failure as Error).message).toBe(`技能 skills/notes/SKILL.md 无法安装：${refusal}`);
  });
});

describe('the commit a skill confirmation shows', () => {
  const args = (skillPath: string) => ({ sourceUrl: REPO, skillPath });
  const confirmAndInstall = async (skillPath: string, signal: AbortSignal) => {
    const lines = await describeGateTarget('install_agent_skill_from_github', args(skillPath), signal);
    await installAgentSkillFromGitHubTool.execute('call-1', args(skillPath), signal, () => {});
    return lines;
  };

  it('is the commit installed, and the one further skills of the address are listed at in the prompt', async () => {
    const prompt = new AbortController().signal;
    expect(await confirmAndInstall('skills/cut/SKILL.md', prompt)).toContain(`提交：${FIRST.slice(0, 12)}`);
    // A push between the confirmations changes nothing within the prompt.
    headCommit = PUSHED;
    expect(await confirmAndInstall('skills/notes/SKILL.md', prompt)).toContain(`提交：${FIRST.slice(0, 12)}`);
    expect(bridge.ListGitHubSkillPackage.mock.calls.map((c) => c[2])).toEqual(['', FIRST]);
    expect(bridge.InstallAgentSkillPackage.mock.calls).toEqual([
      [REPO, 'skills/cut/SKILL.md', FIRST],
      [REPO, 'skills/notes/SKILL.md', FIRST],
    ]);

    // The next prompt sees the repository as it is by then.
    const next = new AbortController().signal;
    expect(await confirmAndInstall('skills/notes/SKILL.md', next)).toContain(`提交：${PUSHED.slice(0, 12)}`);
    expect(bridge.ListGitHubSkillPackage.mock.calls[2][2]).toBe('');
    expect(bridge.InstallAgentSkillPackage.mock.calls[2]).toEqual([REPO, 'skills/notes/SKILL.md', PUSHED]);
  });

  it('when none could be shown, the installation takes the ref as it is', async () => {
    bridge.ListGitHubSkillPackage.mockRejectedValueOnce('GitHub request failed: timeout');
    const prompt = new AbortController().signal;
    expect(await confirmAndInstall('skills/cut/SKILL.md', prompt)).not.toContainEqual(expect.stringMatching(/^提交/u));
    expect(bridge.InstallAgentSkillPackage.mock.calls).toEqual([[REPO, 'skills/cut/SKILL.md', '']]);
  });
});
