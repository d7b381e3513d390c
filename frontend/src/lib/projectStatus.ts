// How a project's status reads in the interface.
import type { Project } from '../types/models';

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

// A project's own status as the editor header and its card show it: a video without sound that
// waits for nothing else does not read as waiting for an analysis it cannot have.
export function projectLabel(project: Pick<Project, 'status' | 'noAudioStream'>): { label: string; tone: StatusTone } {
  if (project.noAudioStream && project.status === 'media_ready') return { label: '无音轨', tone: 'amber' };
  return projectStatusLabel(project.status);
}

// A multi-language project is translated and dubbed in its language children, so its own status
// stays "analyzed" however far the children got: its card says where the children are. Statuses of
// children not read (yet) count as not dubbed.
export function projectCardStatus(
  project: Pick<Project, 'status' | 'langChildren' | 'noAudioStream'>,
  childStatuses: Readonly<Record<string, string | undefined>>,
): { label: string; tone: StatusTone } {
  const own = projectLabel(project);
  const children = project.langChildren ?? [];
  if (children.length === 0 || project.status !== 'analyzed') return own;
  const statuses = children.map((c) => childStatuses[c.projectId]);
  if (statuses.includes('dubbing')) return LABELS.dubbing;
  const dubbed = statuses.filter((s) => s === 'dubbed').length;
  if (dubbed === 0) return own;
  if (dubbed === children.length) return LABELS.dubbed;
  return { label: `已配音 ${dubbed}/${children.length} 语种`, tone: 'green' };
}
