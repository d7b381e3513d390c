// What a gated tool call acts on, read from the application for the confirmation question: the
// project or series by its name and id, and for a skill installation the repository, the commit,
// the skill path and the scripts the skill package would bring along. The model's arguments alone
// name only ids.
import { GetProject, GetSeries, ListGitHubSkillPackage } from '../bridge';
import { errorText } from '../bridge/runtime';
import { CannotRunError } from './guard';
import { scrubSecrets } from './redact';
import { pinCommit, pinnedCommit } from './skillPins';
import { draftNameProblem } from './tools/exportTools';

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

const SHOWN_SCRIPTS = 5;
// As GitHub shows a commit beside its message, a few digits more.
const SHOWN_COMMIT_DIGITS = 12;

// Files that run as programs on some system; a skill brings them as resources.
const SCRIPT_EXTENSIONS = new Set([
  'py',
  'sh',
  'bash',
  'zsh',
  'fish',
  'ps1',
  'psm1',
  'bat',
  'cmd',
  'vbs',
  'js',
  'mjs',
  'cjs',
  'ts',
  'rb',
  'pl',
  'php',
  'lua',
  'exe',
  'dll',
  'so',
  'dylib',
  'jar',
  'command',
  'applescript',
]);

export function isScriptPath(path: string): boolean {
  const name = path.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 && SCRIPT_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

async function projectLine(label: string, id: string): Promise<string> {
  if (!id) return `${label}：未提供`;
  try {
    const p = await GetProject(id);
    const name = text(p?.name);
    return name ? `${label}：${name}（${id}）` : `${label}：${id}`;
  } catch (e) {
    return `${label}：${id}（无法读取：${scrubSecrets(errorText(e))}）`;
  }
}

async function seriesLine(id: string): Promise<string> {
  if (!id) return '剧集：未提供';
  try {
    const s = await GetSeries(id);
    const name = text(s?.name);
    return name ? `剧集：${name}（${id}）` : `剧集：${id}`;
  } catch (e) {
    return `剧集：${id}（无法读取：${scrubSecrets(errorText(e))}）`;
  }
}

// Where no commit could be found (GitHub's rate limit), the installation takes the ref as it is then.
function unpinnedCommitLine(ref: string): string {
  return `提交：未能查询，将安装${ref ? `分支「${ref}」` : '默认分支'}在安装时的最新内容。`;
}

// Why a skill is not put to the user: the installation would refuse its file.
const cannotInstallText = (skillPath: string, reason: string) => `技能 ${skillPath} 无法安装：${scrubSecrets(reason)}`;

// The skill's package as the installation will take it, at the commit shown here: the commit is
// pinned for the prompt, and the installation takes it. A skill file the installer would refuse is
// not put to the user.
async function skillLines(args: Record<string, unknown>, signal: AbortSignal): Promise<string[]> {
  const sourceUrl = text(args.sourceUrl);
  const skillPath = text(args.skillPath);
  const lines = [`仓库：${sourceUrl || '未提供'}`, `技能路径：${skillPath || '未提供（使用链接所指的位置）'}`];
  if (!sourceUrl) return lines;
  try {
    const listing = await ListGitHubSkillPackage(sourceUrl, skillPath, pinnedCommit(signal, sourceUrl));
    signal.throwIfAborted();
    if (listing.refusal) throw new CannotRunError(cannotInstallText(listing.skillPath, listing.refusal));
    if (listing.commit) {
      pinCommit(signal, sourceUrl, listing.commit);
      lines.push(`提交：${listing.commit.slice(0, SHOWN_COMMIT_DIGITS)}`);
    } else {
      lines.push(unpinnedCommitLine(listing.ref));
    }
    if (!listing.skillPath.includes('/')) {
      lines.push('技能位于仓库根目录，只安装技能说明文件。');
    } else {
      const scripts = (listing.files ?? []).filter(isScriptPath);
      if (scripts.length) {
        const shown = scripts.slice(0, SHOWN_SCRIPTS).join('、');
        const more = scripts.length > SHOWN_SCRIPTS ? ` 等 ${scripts.length} 个` : '';
        lines.push(`附带脚本：${shown}${more}`);
      }
      if (!listing.complete) lines.push('仓库文件过多，未能全部检查，可能还附带其他脚本。');
    }
  } catch (e) {
    if (signal.aborted || e instanceof CannotRunError) throw e;
    lines.push(`未能检查技能附带的文件，可能附带脚本（${scrubSecrets(errorText(e))}）`);
  }
  return [...lines, '安装后该技能将被启用。'];
}

export async function describeGateTarget(
  toolName: string,
  args: Record<string, unknown>,
  signal: AbortSignal,
): Promise<string[]> {
  switch (toolName) {
    case 'delete_project':
      return [await projectLine('项目', text(args.projectId)), '删除后无法恢复。'];
    case 'export_video':
      return [await projectLine('项目', text(args.projectId))];
    case 'export_to_jianying': {
      // A draft name the application refuses is not put to the user.
      const problem = draftNameProblem(args.projectName);
      if (problem) throw new CannotRunError(problem);
      return [await projectLine('项目', text(args.projectId))];
    }
    case 'export_series':
      return [await seriesLine(text(args.seriesId))];
    case 'install_agent_skill_from_github':
      return skillLines(args, signal);
    default:
      return [];
  }
}
