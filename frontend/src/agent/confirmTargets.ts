// What a gated tool call acts on, read from the application for the confirmation question: the
// project or series by its name and id, and for a skill installation the repository, the skill path
// and the scripts the skill package would bring along. The model's arguments alone name only ids.
import { GetProject, GetSeries, InspectGitHubRepository } from '../bridge';
import type { GitHubRepositoryInspection } from '../bridge/agentMethods';
import { errorText } from '../bridge/runtime';
import { scrubSecrets } from './redact';

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

// Folder listings read while looking for scripts: each is a request to GitHub, so a deep package is
// reported as not fully checked instead of being walked to its end.
export const MAX_SKILL_LISTINGS = 20;
const SHOWN_SCRIPTS = 5;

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

const trimSlashes = (p: string) => p.replace(/^\/+|\/+$/gu, '');
const parentOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');

// The repository folder whose files are installed with the skill, as the installation chooses it:
// the folder of the skill file (a path not ending in SKILL.md names the folder); without a skill
// path, the path the address names. The repository root is installed without any other file.
async function skillFolder(sourceUrl: string, skillPath: string, signal: AbortSignal): Promise<string> {
  const path = trimSlashes(skillPath);
  if (path) return /(^|\/)skill\.md$/iu.test(path) ? parentOf(path) : path;
  const named: GitHubRepositoryInspection = await InspectGitHubRepository(sourceUrl, '');
  signal.throwIfAborted();
  const at = trimSlashes(named.path ?? '');
  return named.type === 'file' ? parentOf(at) : at;
}

interface ScriptScan {
  scripts: string[];
  complete: boolean;
}

async function scanForScripts(sourceUrl: string, folder: string, signal: AbortSignal): Promise<ScriptScan> {
  const scripts: string[] = [];
  const queue = [folder];
  let listings = 0;
  while (queue.length) {
    if (listings >= MAX_SKILL_LISTINGS) return { scripts, complete: false };
    const dir = queue.shift()!;
    listings++;
    const listing = await InspectGitHubRepository(sourceUrl, dir);
    signal.throwIfAborted();
    for (const entry of listing.entries ?? []) {
      const path = trimSlashes(text(entry.path));
      if (!path) continue;
      if (entry.type === 'dir') queue.push(path);
      else if (isScriptPath(path)) scripts.push(path.slice(folder.length).replace(/^\/+/u, ''));
    }
  }
  return { scripts, complete: true };
}

async function skillLines(args: Record<string, unknown>, signal: AbortSignal): Promise<string[]> {
  const sourceUrl = text(args.sourceUrl);
  const skillPath = text(args.skillPath);
  const lines = [`仓库：${sourceUrl || '未提供'}`, `技能路径：${skillPath || '未提供（使用链接所指的位置）'}`];
  if (!sourceUrl) return lines;
  try {
    const folder = await skillFolder(sourceUrl, skillPath, signal);
    if (!folder) {
      lines.push('技能位于仓库根目录，只安装技能说明文件。');
    } else {
      const scan = await scanForScripts(sourceUrl, folder, signal);
      if (scan.scripts.length) {
        const shown = scan.scripts.slice(0, SHOWN_SCRIPTS).join('、');
        const more = scan.scripts.length > SHOWN_SCRIPTS ? ` 等 ${scan.scripts.length} 个` : '';
        lines.push(`附带脚本：${shown}${more}`);
      }
      if (!scan.complete) lines.push('技能文件夹较大，未能全部检查，可能还附带其他脚本。');
    }
  } catch (e) {
    if (signal.aborted) throw e;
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
    case 'export_to_jianying':
      return [await projectLine('项目', text(args.projectId))];
    case 'export_series':
      return [await seriesLine(text(args.seriesId))];
    case 'install_agent_skill_from_github':
      return skillLines(args, signal);
    default:
      return [];
  }
}
