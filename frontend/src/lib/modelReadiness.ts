// A clone engine's status as the local AI server reports it, in words. The server's own reply stays
// available (first 120 characters of its JSON) behind "详情".
export function cloneStatusText(status: unknown): string {
  if (!status || typeof status !== 'object') return '状态未知';
  const s = status as Record<string, unknown>;
  const flag = [s.installed, s.ready, s.available].find((v) => typeof v === 'boolean');
  if (flag === true) return '已安装，可以使用';
  if (flag === false) return '未安装，可在「运行环境安装」中安装';
  return '状态未知';
}

export function cloneStatusDetail(status: unknown): string {
  return (JSON.stringify(status) ?? '').slice(0, 120);
}
