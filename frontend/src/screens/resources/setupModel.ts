// What the setup dialog derives from the resource store: the groups of rows, each row's name,
// version and size, the overall progress, and the rules for starting and closing.
import type { LocalResourceStatus } from '../../bridge';
import { ACTIVE_STATUSES, isMissingRequired, type ProgressRow } from '../../stores/resourceStore';

export interface ResourceGroup {
  title: string;
  rows: LocalResourceStatus[];
}

const RUNTIME_NAMES: Record<string, string> = {
  'runtime-ai-server': 'AI 翻译服务',
  'runtime-digital-human': '数字人服务',
  'runtime-ffmpeg': 'FFmpeg',
};

export const rowId = (r: LocalResourceStatus) => r.remote?.id || r.component;
export const rowName = (r: LocalResourceStatus) => RUNTIME_NAMES[r.component] ?? r.name;
export const rowVersion = (r: LocalResourceStatus) =>
  (r.installed ? r.version || r.remote?.version : r.remote?.version) || '-';
export const rowSize = (r: LocalResourceStatus) => r.remote?.fileSize ?? 0;

export function groupRows(rows: LocalResourceStatus[]): ResourceGroup[] {
  const groups: ResourceGroup[] = [
    { title: '运行环境', rows: rows.filter((r) => r.component !== 'model' && r.component !== 'tone') },
    { title: '模型文件', rows: rows.filter((r) => r.component === 'model') },
    { title: '音色文件', rows: rows.filter((r) => r.component === 'tone') },
  ];
  return groups.filter((g) => g.rows.length > 0);
}

export const missingRequired = (rows: LocalResourceStatus[]) => rows.some(isMissingRequired);

export interface OverallProgress {
  done: number;
  total: number;
  percent: number;
  remaining: number;
  speed: number;
}

export function overallProgress(rows: LocalResourceStatus[], downloads: Record<string, ProgressRow>): OverallProgress {
  let done = 0;
  let total = 0;
  let speed = 0;
  for (const r of rows) {
    const size = rowSize(r);
    const p = downloads[rowId(r)];
    if (r.installed && !r.needUpdate) {
      done += size;
      total += size;
    } else if (p && p.total > 0) {
      done += p.downloaded;
      total += p.total;
      if (p.status === 'downloading') speed += p.speedBps;
    } else if (size > 0) {
      total += size;
    }
  }
  return { done, total, percent: total > 0 ? (done / total) * 100 : 0, remaining: total - done, speed };
}

export interface SetupFlags {
  active: boolean;
  downloading: boolean;
  paused: boolean;
  sevenZipRow: ProgressRow | undefined;
}

export function setupFlags(downloads: Record<string, ProgressRow>): SetupFlags {
  const rows = Object.values(downloads);
  return {
    active: rows.some((r) => ACTIVE_STATUSES.has(r.status)),
    downloading: rows.some((r) => r.status === 'downloading'),
    paused: rows.some((r) => r.status === 'paused'),
    sevenZipRow: rows.find((r) => r.component === 'runtime-7zip' && ACTIVE_STATUSES.has(r.status)),
  };
}

export const PREREQUISITE_BUSY = new Set(['checking', 'downloading', 'verifying', 'installing']);

// Whether the dialog may close by itself now.
export function mayCloseItself(s: {
  open: boolean;
  locked: boolean;
  capable: boolean;
  chosen: boolean;
  loading: boolean;
  starting: boolean;
  prerequisiteBusy: boolean;
  active: boolean;
  error: string;
  rows: LocalResourceStatus[];
}): boolean {
  return (
    s.open &&
    !s.locked &&
    s.capable &&
    s.chosen &&
    !s.loading &&
    !s.starting &&
    !s.prerequisiteBusy &&
    !s.active &&
    !s.error &&
    s.rows.length > 0 &&
    !missingRequired(s.rows)
  );
}

// What the dialog says when a voice that is not installed led to it: where its package is, or why
// the client cannot install one.
export function toneSetupNotice(
  rows: LocalResourceStatus[],
  { loading, noBackend }: { loading: boolean; noBackend: boolean },
): string {
  const tones = rows.filter((r) => r.component === 'tone');
  if (tones.length === 0) {
    if (noBackend) {
      return '音色包和运行环境、模型一样由已配置的后端服务提供；当前未配置后端服务地址，所以无法在客户端安装音色包。';
    }
    if (loading) return '正在查找音色包…';
    return '当前资源列表中没有音色包，暂时无法在客户端安装这个音色。';
  }
  if (tones.some((r) => !r.installed || r.needUpdate)) {
    return '未安装的音色在下方「音色文件」的音色包中：点击它的「下载」即可单独安装，不影响其他组件。';
  }
  return '音色包已安装。若音色仍显示「未安装」，说明它不在已安装的音色包中。';
}

// The cloud-drive install steps: the given Windows text, and the same steps for this program on
// Linux (its folder named when known, the shell script in place of the batch file).
export function cloudDriveSteps(windows: boolean, folder: string): string {
  if (windows) {
    return '请下载网盘中的环境、模型及配套安装脚本，总共12个文件，放到“TarvioAI.exe”所在文件夹，双击运行 install_resources.bat，等待安装完毕。';
  }
  const where = folder ? `程序 tarvio-ai 所在文件夹（${folder}）` : '程序 tarvio-ai 所在文件夹';
  return `请下载网盘中的环境、模型及配套安装脚本，总共12个文件，放到${where}，在该文件夹中打开终端运行 sh install_resources.sh，等待安装完毕。`;
}
