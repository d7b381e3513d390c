// How a project's status reads in the interface.
export type StatusTone = 'grey' | 'blue' | 'green' | 'amber' | 'red';

const LABELS: Record<string, { label: string; tone: StatusTone }> = {
  uploaded: { label: '视频加载中', tone: 'blue' },
  processing: { label: '处理中', tone: 'blue' },
  media_ready: { label: '待分析', tone: 'grey' },
  analyzing: { label: '分析中', tone: 'blue' },
  analyzed: { label: '已分析', tone: 'green' },
  dubbing: { label: '配音中', tone: 'blue' },
  dubbed: { label: '已配音', tone: 'green' },
  exporting: { label: '导出中', tone: 'amber' },
  failed: { label: '失败', tone: 'red' },
};

export function projectStatusLabel(status: string): { label: string; tone: StatusTone } {
  return LABELS[status] ?? { label: status || '未知', tone: 'grey' };
}
