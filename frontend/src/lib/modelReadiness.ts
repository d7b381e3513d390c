// A clone engine's status as the local AI server reports it, in words. The server's reply stays
// available behind "详情", field by field in words too.
export function cloneStatusText(status: unknown): string {
  if (!status || typeof status !== 'object') return '状态未知';
  const s = status as Record<string, unknown>;
  const flag = [s.installed, s.ready, s.available].find((v) => typeof v === 'boolean');
  if (flag === true) return '已安装，可以使用';
  if (flag === false) return '未安装，可在「运行环境安装」中安装';
  return '状态未知';
}

const FIELD_NAMES: Record<string, string> = {
  model_name: '模型',
  installed: '已安装',
  ready: '已就绪',
  available: '可用',
  loaded: '已加载',
  tgt_lang: '目标语种',
  version: '版本',
  message: '说明',
  error: '错误',
  path: '位置',
  size: '大小',
};

// Longer values are cut, so one odd field cannot fill the settings.
const MAX_VALUE = 120;

function valueText(v: unknown): string {
  if (typeof v === 'boolean') return v ? '是' : '否';
  if (v === null || v === undefined || v === '') return '-';
  const text = typeof v === 'string' || typeof v === 'number' ? String(v) : (JSON.stringify(v) ?? '');
  return text.length > MAX_VALUE ? `${text.slice(0, MAX_VALUE)}…` : text;
}

// The reply's fields as "name：value" lines, the known ones named in words, in the reply's order.
export function cloneStatusDetail(status: unknown): string[] {
  if (!status || typeof status !== 'object' || Array.isArray(status)) return ['服务没有返回状态信息'];
  const entries = Object.entries(status as Record<string, unknown>);
  if (entries.length === 0) return ['服务没有返回状态信息'];
  return entries.map(([key, value]) => `${FIELD_NAMES[key] ?? key}：${valueText(value)}`);
}
