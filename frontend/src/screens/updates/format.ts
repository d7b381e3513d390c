// Sizes and speeds as the update screens show them: binary steps, no decimal from 100 up and one
// below.
const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s'];

function scaled(value: number | undefined | null, units: string[]): string {
  if (!value || !Number.isFinite(value) || value <= 0) return `0 ${units[0]}`;
  let v = value;
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return `${v >= 100 ? Math.round(v).toString() : v.toFixed(1)} ${units[unit]}`;
}

export const formatBytes = (bytes: number | undefined | null) => scaled(bytes, SIZE_UNITS);
export const formatSpeed = (bytesPerSecond: number | undefined | null) => scaled(bytesPerSecond, SPEED_UNITS);

// The percent beside a progress bar: whole from 100 up, one decimal below.
export const formatPercent = (percent: number) =>
  percent >= 100 ? `${Math.round(percent)}%` : `${percent.toFixed(1)}%`;

export const clampPercent = (percent: number) => Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));

// " (build 71)" when the build is known.
export const buildSuffix = (build: number | string | undefined | null) => {
  const n = Number(build);
  return Number.isFinite(n) && n > 0 ? ` (build ${n})` : '';
};

export const STATUS_LABELS: Record<string, string> = {
  idle: '尚未检查更新',
  checking: '正在检查更新…',
  available: '发现新版本',
  'up-to-date': '已是最新版本',
  downloading: '下载中…',
  verifying: '正在校验完整性…',
  installing: '正在安装…',
  ready: '已下载完成，等待安装',
  installed: '升级成功',
  failed: '升级失败',
  canceled: '已取消',
};

export const statusLabel = (status: string) => STATUS_LABELS[status] ?? status;

export const NO_BACKEND_UPDATE_TEXT = '无法检查更新：检查更新需要已配置的后端服务，当前没有配置后端服务地址。';
export const HARDWARE_BLOCKED_CHECK_TEXT = '无法检查更新：本机硬件不满足 AI 本地服务的运行要求';

// The start of the application's refusal to go on with local runtimes on this machine; its
// reasons follow.
const HARDWARE_REFUSAL = '本地运行环境安装已阻止：';

// The status line under the versions: the progress message while work runs; once it has failed,
// words for what failed (a check or an upgrade) instead of the last working message, with the
// failure's own text as detail unless the words already say it. A check refused for want of a
// backend or of capable hardware says so, not that an installation failed; both may be known
// before any check (`backend` false; `hardwareRefusal`, the hardware verdict's reason when it
// refuses the component).
export function statusLine(
  entry: { status: string; message: string; error: string },
  backend: boolean | null = null,
  hardwareRefusal: string | null = null,
): {
  text: string;
  detail: string;
} {
  if (backend === false && (entry.status === 'idle' || entry.status === 'failed'))
    return { text: NO_BACKEND_UPDATE_TEXT, detail: '' };
  const checking = !entry.message || entry.message.startsWith('正在检查更新');
  if (hardwareRefusal !== null && (entry.status === 'idle' || (entry.status === 'failed' && checking)))
    return { text: HARDWARE_BLOCKED_CHECK_TEXT, detail: hardwareRefusal };
  if (entry.status !== 'failed') return { text: entry.message || statusLabel(entry.status), detail: entry.error };
  if (/remoteServiceUrl 未配置/.test(entry.error)) return { text: NO_BACKEND_UPDATE_TEXT, detail: '' };
  if (checking && entry.error.startsWith(HARDWARE_REFUSAL))
    return { text: HARDWARE_BLOCKED_CHECK_TEXT, detail: entry.error.slice(HARDWARE_REFUSAL.length) };
  return { text: checking ? '检查更新失败' : statusLabel('failed'), detail: entry.error };
}

// Whether the line says a check cannot be made (rather than that something failed).
export const checkUnavailable = (text: string) =>
  text === NO_BACKEND_UPDATE_TEXT || text === HARDWARE_BLOCKED_CHECK_TEXT;

// The local AI server's install record as the screens show it: without a record (version
// "0.0.0") nothing was installed by the updater; a server that runs all the same was installed
// beside it.
export function installRecordText(record: { version?: string; buildNumber?: number } | null, running: boolean): string {
  const version = record?.version ?? '';
  if (!version || version === '0.0.0') return running ? '无安装记录' : '未安装';
  return `${version}${buildSuffix(record?.buildNumber)}`;
}
